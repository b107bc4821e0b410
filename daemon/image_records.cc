/*
 * Writes and reads image records through the daemon's images service. WriteImageRecord tries
 * Create and falls back to Update, sending the same image in both. GetImageRecord fetches a record
 * by name, and TargetOf turns its target into the descriptor type that WriteImageRecord takes.
 */
#include "daemon/image_records.h"
#include "daemon/call.h"

#include <optional>

#include "daemon/content_store.h"

namespace ctrimg {

using ImagesStub = images_v1::Images::StubInterface;

Result<RecordWrite> WriteImageRecord(const DaemonConnection& d, const RequestContext& rc,
                                     std::string_view name, const transfer::Descriptor& target,
                                     const transfer::Labels& labels) {
  images_v1::Image img;
  img.set_name(std::string(name));
  img.mutable_target()->set_media_type(target.media_type);
  img.mutable_target()->set_digest(target.digest);
  img.mutable_target()->set_size(target.size);
  img.mutable_created_at()->set_seconds(transfer::kZeroTimeSeconds);
  img.mutable_updated_at()->set_seconds(transfer::kZeroTimeSeconds);
  for (const auto& [k, v] : labels) (*img.mutable_labels())[k] = v;
  images_v1::CreateImageRequest create;
  *create.mutable_image() = img;
  images_v1::UpdateImageRequest update;
  *update.mutable_image() = img;

  std::optional<Error> last;
  // Another client may add or remove the record between the two calls. If Create finds the name
  // taken and Update then finds it gone, the next round starts again with Create; any other error
  // ends the loop at once. The 100 rounds make at most 200 uses of CallDaemon.
  for (int round = 0; round < kMaxImageRecordRounds; ++round) {
    auto c = CallDaemon(d, rc, &DaemonServices::images, &ImagesStub::Create, create);
    if (c.ok()) return RecordWrite::kCreated;
    if (!is(c.error(), ErrorClass::kAlreadyExists)) return c.error();
    auto u = CallDaemon(d, rc, &DaemonServices::images, &ImagesStub::Update, update);
    if (u.ok()) return RecordWrite::kReplaced;
    if (!is(u.error(), ErrorClass::kNotFound)) return u.error();
    last = u.error();
  }
  // Reached only after a round has set last, since the round limit is above zero.
  return *last;
}

Result<images_v1::Image> GetImageRecord(const DaemonConnection& d, const RequestContext& rc,
                                        std::string_view name) {
  images_v1::GetImageRequest req;
  req.set_name(std::string(name));
  auto got = CallDaemon(d, rc, &DaemonServices::images, &ImagesStub::Get, req);
  if (!got.ok()) {
    if (is(got.error(), ErrorClass::kNotFound)) return Errorf("image {} not found", name);
    return Wrapf(got.error(), "failed to get image {}", name);
  }
  return got->image();
}

// Copies the media type, digest and size; the descriptor's other fields keep their defaults.
transfer::Descriptor TargetOf(const images_v1::Image& img) {
  transfer::Descriptor t;
  t.media_type = img.target().media_type();
  t.digest = img.target().digest();
  t.size = img.target().size();
  return t;
}

}  // namespace ctrimg
