/*
 * Serves the clipPost request in one pass and keeps nothing between requests. The link added by
 * registerClipRequests works out from `as` whether the host is asking; clipPost then checks the
 * request, fills a multipart form with the texts followed by the re-encoded frames, and makes a
 * single hub call. A failure before that call returns early, so the hub never sees half a clip.
 */
#include "apps/clips.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/image.h"
#include "core/jpeg.h"
#include "core/text.h"
#include "hub/posts.h"
#include "hub/uploads.h"

namespace tl {

namespace fs = std::filesystem;

// It is the text that is returned, not the parsed number: " 12.50 " gives "12.50", while "0", "-5"
// and "inf" give "3".
std::string clipRate(std::string_view fps) {
  std::string t = trimSpace(fps);
  double v = 0;
  if (parseFloat(t, v) && std::isfinite(v) && v > 0) return t;
  return "3";
}

Error clipPost(const HubDeps& deps, const fs::path& game, bool host, Response& res, const Config& cfg,
               const Request& req) {
  if (!host) return errNoPictures;
  std::string dir = trimSpace(req.get("dir"));
  const int64_t frames = parseIntOr0(req.get("frames"));
  if (dir.empty() || frames < 2) return Error("that clip has no frames");
  if (!endsWith(dir, "/")) dir += '/';
  const std::string rate = clipRate(req.get("fps"));
  const std::string crop = req.get("crop");

  MultipartForm form;
  form.field("kind", req.get("kind") == "book" ? "book" : "gram");
  form.field("caption", req.get("caption"));
  form.field("fps", rate);
  form.field("audience", req.get("audience"));
  form.field("place", req.get("place"));
  form.field("tags", req.get("tags"));

  int sent = 0;
  // The limit is applied in 64 bits before the int loop starts, so a request for 5000000000 frames
  // reads at most 600 and i cannot overflow.
  const int64_t last = std::min<int64_t>(frames, kClipMaxFrames);
  for (int i = 1; i <= last; ++i) {
    auto path = gamePicture(game, dir + fmt::format("f{:03}.png", i));
    if (!path) return path.error();
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
      // The first two frames make a clip; later ones missing only make it shorter.
      if (i <= 2) return Error("that clip's frames are gone");
      // A gap ends the clip: with f001 to f005 and f007 there, five frames are sent.
      break;
    }
    // The frame is cut as readPicture would send it, then shrunk, without a PNG in between.
    auto data = readPictureFile(*path);
    if (!data) return data.error();
    auto img = decodeImage(*data);
    if (!img) return Error(fmt::format("frame {} can't be read", i));
    // Frees the PNG bytes before the JPEG is made; clear() could keep the memory.
    std::string().swap(*data);
    // A crop that yields no picture leaves the whole frame.
    auto jpeg = encodeJPEG(shrinkTo(cropPicture(*img, crop).value_or(*img), kClipFrameSide), kClipJPEGQuality);
    if (!jpeg) return jpeg.error();
    form.file("frame", fmt::format("f{:04}.jpg", ++sent), *jpeg);
  }

  multipartBody body = form.finish();
  json ans;
  // Hundreds of frames take longer than an ordinary call allows.
  if (auto err = deps.call(cfg, "POST", "/api/posts", HubBody::multipart(std::move(body.contentType), std::move(body.data)),
                           &ans, kHubVideoTimeout))
    return err;
  deps.state.logf("clip posted: {} frames at {} fps", sent, rate);
  res.add("id", xPost::fromJSON(ans).id);
  return {};
}

void registerClipRequests(RequestTable& table, const HubDeps& deps) {
  table.addHubLink({[](std::string_view kind) { return kind == "clipPost"; },
                    [&deps](const RequestContext& ctx, const Request& req, Response& res) {
                      const std::string as = req.get("as");
                      return clipPost(deps, ctx.game, as.empty() || as == "host", res, ctx.cfg, req);
                    }});
}

}  // namespace tl
