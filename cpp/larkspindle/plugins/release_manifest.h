#pragma once

// "release-manifest.json", the index a prebuilt plugin publishes with each release: for every
// platform key the library file among the release's assets and its SHA-256 digest.

#include <map>
#include <string>
#include <string_view>

#include "larkspindle/base/json_reader.h"

namespace larkspindle::plugins {

struct ReleaseAsset {
  std::string file;    // a file name among the release's assets
  std::string sha256;  // hex digest, compared ignoring ASCII case

  bool operator==(const ReleaseAsset&) const = default;
};

struct ReleaseManifest {
  std::string name;     // read, not compared with anything
  std::string version;  // read, not compared with anything
  // Platform key ("x86_64-linux") to asset, ascending byte order; a key given twice keeps the
  // later entry.
  std::map<std::string, ReleaseAsset> platforms;
};

// Reads the whole file. Errors are the JSON reader's, with their position.
base::JsonResult<ReleaseManifest> parse_release_manifest(std::string_view bytes);

}  // namespace larkspindle::plugins
