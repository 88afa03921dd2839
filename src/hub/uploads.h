// Pictures the player sends from the game folder to the hub, and the multipart form they travel in.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/image.h"

namespace tl {

struct Request;

// Given whenever a player other than the host tries to send a picture.
inline const Error errNoPictures("pictures only work for the player running Tillvale Link", ErrKind::NoPictures);

// A picture to upload: its absolute path and the crop text "x,y,w,h" (fractions of the picture,
// origin at the bottom-left corner).
struct upPic {
  std::filesystem::path path;
  std::string crop;
};

// A finished multipart/form-data body and its content type (with the boundary).
struct multipartBody {
  std::string data;
  std::string contentType;
};

// A multipart/form-data body built part by part.
class MultipartForm {
 public:
  MultipartForm();
  void field(std::string_view name, std::string_view value);
  void file(std::string_view name, std::string_view fileName, std::string_view data);
  // Closes the form; nothing may be added after.
  multipartBody finish();

 private:
  void part(std::string_view headers);
  std::string boundary_;
  std::string body_;
};

// The absolute path of a PNG or JPEG picture inside the game folder, or
// "that picture can't be sent".
Result<std::filesystem::path> gamePicture(const std::filesystem::path& game, std::string_view p);
// The picture's bytes, cut to its crop as a PNG when the crop asks for a part of it.
Result<std::string> readPicture(const upPic& p);
// The file of a picture to send, read whole with readPicture's size cap and errors.
Result<std::string> readPictureFile(const std::filesystem::path& path);
// The part of the picture that a crop text asks for, as readPicture cuts it (sharing its pixels);
// none when the text asks for no real part of it or the part is empty.
std::optional<Image> cropPicture(const Image& img, std::string_view crop);
// The multipart form of text fields and picture parts.
Result<multipartBody> uploadForm(const std::map<std::string, std::string>& fields,
                                 const std::map<std::string, std::vector<upPic>>& files);

// Takes the picture named by a request field: for the host, the checked path in the game folder
// with the request's crop; for any other player errNoPictures.
using PictureTaker = std::function<Result<upPic>(std::string_view field)>;
PictureTaker pictureTaker(const Request& req, const std::filesystem::path& game);

}  // namespace tl
