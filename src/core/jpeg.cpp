#include "core/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
// The codes of libjpeg's messages.
#include <jerror.h>
#include <turbojpeg.h>

#include "core/image_codec.h"

namespace tl {

namespace {

// ---- decoding through libjpeg ----------------------------------------------------------------------

// More scans than any real progressive picture has; a crafted one with thousands of tiny scans
// would otherwise cost minutes of work.
constexpr int kMaxScans = 500;

// libjpeg reports errors by longjmp back into the frame that set `jump`, so the functions that
// call it hold only plain values and everything with a destructor lives in their callers.
struct JpegErrors {
  jpeg_error_mgr pub;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  bool endedEarly = false;  // the data ended before the picture did
  bool tooManyScans = false;
  char message[JMSG_LENGTH_MAX] = {};
};

JpegErrors* errorsOf(j_common_ptr c) { return reinterpret_cast<JpegErrors*>(c->err); }

void jpegOnError(j_common_ptr c) {
  JpegErrors* e = errorsOf(c);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings about slightly broken but complete data are tolerated, as viewers do; a picture whose
// data ends early is refused (it is most likely still being written or was cut in transfer).
void jpegOnMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  JpegErrors* e = errorsOf(c);
  if (c->err->msg_code == JWRN_JPEG_EOF && !e->endedEarly) {
    e->endedEarly = true;
    (*c->err->format_message)(c, e->message);
  }
  c->err->num_warnings++;
}

void jpegOnProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    JpegErrors* e = errorsOf(c);
    e->tooManyScans = true;
    std::snprintf(e->message, sizeof e->message, "it has more than %d scans", kMaxScans);
    std::longjmp(e->jump, 1);
  }
}

// One decompressor over bytes in memory, destroyed with its owner (jpeg_destroy_decompress
// also frees one whose making failed half-way).
struct JpegReader {
  jpeg_decompress_struct d{};
  JpegErrors err;

  JpegReader() {
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegOnError;
    err.pub.emit_message = jpegOnMessage;
    err.progress.progress_monitor = jpegOnProgress;
  }
  ~JpegReader() { jpeg_destroy_decompress(&d); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  Error damaged() const { return errorf("the JPEG picture is damaged ({})", codec::lowerFirst(err.message)); }
};

// Makes the decompressor and reads the header up to the first scan.
bool jpegReadHeader(JpegReader& r, std::string_view data) {
  if (setjmp(r.err.jump)) return false;
  jpeg_create_decompress(&r.d);
  r.d.progress = &r.err.progress;
  jpeg_mem_src(&r.d, codec::bytes(data), (unsigned long)data.size());
  jpeg_read_header(&r.d, TRUE);
  return true;
}

// Here c, m, y and k are the light each ink lets through (255 = no ink). Photoshop and most other
// writers of CMYK JPEGs store the inks inverted and say so with an "Adobe" APP14 segment; without
// one the samples are taken as plain ink amounts.
inline void inksToRGBA(const uint8_t* in, uint8_t* out, bool inverted) {
  unsigned c = in[0], m = in[1], y = in[2], k = in[3];
  if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
  out[0] = uint8_t((c * k + 127) / 255);
  out[1] = uint8_t((m * k + 127) / 255);
  out[2] = uint8_t((y * k + 127) / 255);
  out[3] = 255;
}

struct RowJob {
  codec::FitPlan plan;
  int scale = 8;           // decoded at scale/8
  bool inks = false;       // CMYK or YCCK samples
  const int* cols;         // decoded column of every output column
  uint8_t* out;            // the output picture's rows
  size_t outStride;
};

// Decodes the rows and takes each output pixel from the decoded row it falls in; a picture that
// is not shrunk is decoded straight into the output rows.
bool jpegReadRows(JpegReader& r, const RowJob& job) {
  if (setjmp(r.err.jump)) return false;
  j_decompress_ptr d = &r.d;
  d->scale_num = unsigned(job.scale);
  d->scale_denom = 8;
  d->out_color_space = job.inks ? JCS_CMYK : JCS_EXT_RGBA;
  if (job.scale < 8) {
    // At a reduced scale most decoded pixels are dropped by the shrink, so the smoothing of the
    // colour planes' upsampling (where one is left) is not worth its time.
    d->do_fancy_upsampling = FALSE;
  }
  jpeg_start_decompress(d);
  const bool inverted = d->saw_Adobe_marker;
  const int decodedH = int(d->output_height);
  JSAMPARRAY buf = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                                           d->output_width * JDIMENSION(d->output_components), 1);
  if (!job.plan.shrinks && !job.plan.x0 && !job.plan.y0) {
    for (int y = 0; y < job.plan.outH; y++) {
      JSAMPROW row = job.out + size_t(y) * job.outStride;
      jpeg_read_scanlines(d, &row, 1);
      if (job.inks)
        for (int x = 0; x < job.plan.outW; x++) inksToRGBA(row + size_t(x) * 4, row + size_t(x) * 4, inverted);
    }
  } else {
    for (int y = 0; y < job.plan.outH; y++) {
      const int want = std::min(int((int64_t(job.plan.row(y)) * job.scale) / 8), decodedH - 1);
      while (int(d->output_scanline) <= want) jpeg_read_scanlines(d, buf, 1);
      const uint8_t* src = buf[0];
      uint8_t* dst = job.out + size_t(y) * job.outStride;
      if (job.inks)
        for (int x = 0; x < job.plan.outW; x++) inksToRGBA(src + size_t(job.cols[x]) * 4, dst + size_t(x) * 4, inverted);
      else
        for (int x = 0; x < job.plan.outW; x++) std::memcpy(dst + size_t(x) * 4, src + size_t(job.cols[x]) * 4, 4);
    }
  }
  // The rest is read too, so that data that ends early is noticed wherever it ends.
  while (d->output_scanline < d->output_height) jpeg_read_scanlines(d, buf, 1);
  jpeg_finish_decompress(d);
  return true;
}

// The smallest scale (in eighths) at which the decoded rectangle is still at least the output size.
int scaleFor(const codec::FitPlan& p) {
  if (!p.shrinks) return 8;
  for (int m = 1; m < 8; m++)
    if (int64_t(p.w) * m >= int64_t(p.outW) * 8 && int64_t(p.h) * m >= int64_t(p.outH) * 8) return m;
  return 8;
}

Result<Image> decodeJPEGPlanned(std::string_view data, ImageFit fit, int64_t maxPixels) {
  JpegReader r;
  if (!jpegReadHeader(r, data)) return fail(r.damaged());
  const int w = int(r.d.image_width), h = int(r.d.image_height);
  if (w <= 0 || h <= 0) return fail(Error("the JPEG picture is damaged (it has no frame header)"));
  if (Error e = checkImageSize(w, h, maxPixels)) return fail(e);

  const codec::FitPlan plan = codec::planFit(w, h, fit);
  RowJob job{plan};
  job.scale = scaleFor(plan);
  job.inks = r.d.jpeg_color_space == JCS_CMYK || r.d.jpeg_color_space == JCS_YCCK;
  Image img;
  std::vector<int> cols;
  try {
    // Not shrunk: the whole picture is decoded and the square, if asked for, is a part of it.
    img = plan.shrinks ? Image::make(plan.outW, plan.outH) : Image::make(w, h);
    if (plan.shrinks) {
      // The decoded width at scale m/8 is the full width times m/8, rounded up.
      const int decodedW = int((int64_t(w) * job.scale + 7) / 8);
      cols.resize(size_t(plan.outW));
      for (int x = 0; x < plan.outW; x++)
        cols[x] = std::min(int((int64_t(plan.col(x)) * job.scale) / 8), decodedW - 1);
    } else {
      job.plan = codec::planFit(w, h, {});
    }
  } catch (const std::bad_alloc&) {
    return fail(codec::errNoMemory());
  }
  job.cols = cols.data();
  job.out = img.pix->data();
  job.outStride = size_t(img.stride);
  if (img.empty()) return img;
  if (!jpegReadRows(r, job) || r.err.endedEarly) {
    if (r.err.pub.msg_code == JERR_OUT_OF_MEMORY) return fail(codec::errNoMemory());
    return fail(r.damaged());
  }
  if (!plan.shrinks && fit.square) return squareCrop(img);
  return img;
}

// ---- encoding through TurboJPEG ----------------------------------------------------------------------

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle h) : h(h) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

std::string tjMessage(tjhandle h) { return codec::lowerFirst(tjGetErrorStr2(h)); }

}  // namespace

Result<ImageInfo> jpegInfo(std::string_view data) {
  JpegReader r;
  if (!jpegReadHeader(r, data)) return fail(r.damaged());
  // A file that ends before its frame header gives no error, only no size.
  if (r.d.image_width == 0 || r.d.image_height == 0)
    return fail(Error("the JPEG picture is damaged (it has no frame header)"));
  return ImageInfo{ImageFormat::JPEG, int(r.d.image_width), int(r.d.image_height)};
}

Result<Image> decodeJPEG(std::string_view data, int64_t maxPixels) { return decodeJPEGPlanned(data, {}, maxPixels); }

Result<Image> decodeJPEGFit(std::string_view data, ImageFit fit, int64_t maxPixels) {
  return decodeJPEGPlanned(data, fit, maxPixels);
}
Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.empty() || !img.pix) return fail(Error("can't encode an empty picture"));
  TjHandle tj(tjInitCompress());
  if (!tj.h) return fail(codec::errNoMemory());
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.h, img.at(img.minX, img.minY), img.width(), img.stride, img.height(), TJPF_RGBA,
                       &buf, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  if (rc != 0) {
    std::string msg = tjMessage(tj.h);
    tjFree(buf);
    return fail(errorf("the picture could not be encoded as JPEG ({})", msg));
  }
  std::string out;
  try {
    out.assign(reinterpret_cast<const char*>(buf), size);
  } catch (const std::bad_alloc&) {
    tjFree(buf);
    return fail(codec::errNoMemory());
  }
  tjFree(buf);
  return out;
}

}  // namespace tl
