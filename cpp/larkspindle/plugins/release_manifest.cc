/*
 * Maps the release index from JSON to its structs: each json_describe overload ties key names to
 * members, and the parser hands the text to the shared JSON reader.
 */
#include "larkspindle/plugins/release_manifest.h"

#include "larkspindle/base/json_record.h"

namespace larkspindle::plugins {

// The pointer parameter is unnamed and unread; its type alone selects the overload. The static
// record is built on the first call, so the returned reference stays valid afterwards.
const base::JsonRecord<ReleaseAsset>& json_describe(ReleaseAsset*) {
  static const auto record = base::JsonRecord<ReleaseAsset>("ReleaseAsset")
                                 .field("file", &ReleaseAsset::file)
                                 .field("sha256", &ReleaseAsset::sha256);
  return record;
}

const base::JsonRecord<ReleaseManifest>& json_describe(ReleaseManifest*) {
  static const auto record = base::JsonRecord<ReleaseManifest>("ReleaseManifest")
                                 .field("name", &ReleaseManifest::name)
                                 .field("version", &ReleaseManifest::version)
                                 .field("platforms", &ReleaseManifest::platforms);
  return record;
}

base::JsonResult<ReleaseManifest> parse_release_manifest(std::string_view bytes) {
  return base::read_json_text<ReleaseManifest>(bytes);
}

}  // namespace larkspindle::plugins
