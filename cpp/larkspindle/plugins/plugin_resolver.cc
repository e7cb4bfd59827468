/*
 * Turns a plugin spec into something on disk, downloading into a cache when the spec is not local.
 * resolve classifies the spec and hands it to the local, release or URL branch; a release first
 * yields its plugin.toml, whose language picks the source archive or the prebuilt library. The
 * remote branches share one pattern: check names, create the cache folder, check its ownership,
 * take the entry's lock, reuse what still matches its digest, and otherwise download and verify
 * before putting files in place. The lock must be held while an entry is read or replaced, since
 * other resolvers may use the same cache.
 */
#include "larkspindle/plugins/plugin_resolver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/plugins/tarball.h"

namespace larkspindle::plugins {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "larkspindle_core::loadable::resolver";
// Given to downloaded libraries as they get their final name: all may read and execute, only the
// owner may write.
constexpr mode_t kExecutableMode = 0755;

ResolveError io_error(const fs::path& path, const std::error_code& ec) {
  return ResolveError::cache_io(fmt::format("{}: {}", path.string(), ec.message()));
}

// Reads the whole file into memory; an empty file gives an empty string, not an error.
ResolveResult<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(io_error(path, std::error_code(errno, std::generic_category())));
  }
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The end of the file does not set badbit, so this catches only real read errors, which would
  // otherwise pass as a shorter text.
  if (in.bad())
    return std::unexpected(ResolveError::cache_io(fmt::format("{}: read failed", path.string())));
  return out;
}

// Looks at the entry itself, so a symbolic link whose target is gone still counts as present and
// gets replaced or removed instead of being overlooked.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// For clean-up where failure can be tolerated. It deletes a file or an empty folder, not a folder
// with content.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A missing tree is no error. Symbolic links are removed themselves, not what they point to.
ResolveResult<void> remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(io_error(p, ec));
  return {};
}

// Owner, repo and tag become cache folder names: each must be one plain path component.
ResolveResult<void> check_release_names(std::string_view owner, std::string_view repo,
                                        std::string_view tag) {
  if (auto ok = check_plain_name("owner", owner); !ok) return ok;
  if (auto ok = check_plain_name("repository", repo); !ok) return ok;
  return check_plain_name("release tag", tag);
}

}  // namespace

// ---- entry ----

base::Task<ResolveResult<ResolvedPlugin>> PluginResolver::resolve(manifest::PluginSpec spec) const {
  auto locator = classify_plugin_spec(spec);
  if (!locator) co_return std::unexpected(std::move(locator.error()));
  if (auto* local = std::get_if<LocalLocator>(&*locator))
    co_return resolve_local_plugin(local->path);
  if (auto* named = std::get_if<NamedLocator>(&*locator)) {
    co_return co_await resolve_release(spec.expected_sha256(), std::string(kCanonicalOrg),
                                       named->name, named->version);
  }
  if (auto* repo = std::get_if<RepoLocator>(&*locator)) {
    co_return co_await resolve_release(spec.expected_sha256(), repo->owner, repo->repo,
                                       repo->version);
  }
  auto& url = std::get<UrlLocator>(*locator);
  co_return co_await resolve_url(url.url, url.sha256);
}

// ---- local ----

ResolveResult<fs::path> PluginResolver::resolve_local_path(std::string_view text) const {
  // The base folder is joined in front without normalising, so ".." parts stay in the path. An
  // empty text gives the base folder itself.
  fs::path path = (!text.empty() && text.front() == '/') ? fs::path(text) : base_dir_ / text;
  std::error_code ec;
  (void)fs::status(path, ec);  // follows symbolic links
  // Any failure of the lookup is reported as not found, a refused permission included.
  if (ec) return std::unexpected(ResolveError::local_not_found(path.string(), base_dir_.string()));
  return path;
}

ResolveResult<ResolvedPlugin> PluginResolver::resolve_local_plugin(std::string_view text) const {
  auto path = resolve_local_path(text);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // Whatever is not a folder is taken as a library, without looking at its extension.
  if (!fs::is_directory(*path, ec)) return LoadablePlugin{*path};

  const fs::path toml_path = *path / "plugin.toml";
  (void)fs::status(toml_path, ec);
  if (ec)
    return std::unexpected(ResolveError::local_not_found(toml_path.string(), base_dir_.string()));
  auto text_read = read_file(toml_path);
  if (!text_read) return std::unexpected(std::move(text_read.error()));
  auto parsed = parse_plugin_toml(*text_read);
  if (!parsed)
    return std::unexpected(
        ResolveError::plugin_toml_invalid(toml_path.string(), parsed.error().message()));
  // The digest below is taken from the path text, so links and ".." parts are resolved first: two
  // spellings of one folder then give the same digest. If that fails, the path is used as it was
  // found.
  fs::path dir = fs::canonical(*path, ec);
  if (ec) dir = *path;
  // Only the path is hashed, so editing the plugin's sources does not change this value.
  std::string digest = sha256_hex(dir.string());
  return SourcePlugin{std::move(*parsed), std::move(dir), std::move(digest)};
}

// ---- repository releases ----

base::Task<ResolveResult<ResolvedPlugin>> PluginResolver::resolve_release(
    std::optional<std::string> expected, std::string owner, std::string repo,
    std::string version) const {
  auto client = build_resolver_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Checked before any request: these texts become part of request URLs and cache names.
  if (auto ok = check_plain_name("owner", owner); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_plain_name("repository", repo); !ok) co_return std::unexpected(ok.error());

  std::string tag = version;
  // Only the exact lower-case word triggers the lookup; "Latest" is used as a tag of that name.
  if (version == kLatestVersion) {
    auto latest = co_await latest_release_tag(*client, owner, repo);
    if (!latest) co_return std::unexpected(std::move(latest.error()));
    tag = std::move(*latest);
  }
  // Checked after the lookup so that a tag reported by the service meets the same rule as one
  // given in the spec.
  if (auto ok = check_plain_name("release tag", tag); !ok) co_return std::unexpected(ok.error());

  const fs::path folder = cache_dir() / release_folder_name({owner, repo, tag});
  if (auto ok = create_dir_all(cache_dir()); !ok) co_return std::unexpected(ok.error());
  // Comes before the lock and before anything in the cache is read.
  if (auto ok = check_cache_ownership(cache_dir(), base_dir_); !ok)
    co_return std::unexpected(ok.error());
  {
    // Held over both the description and the source archive, because the two functions called
    // below write to this folder and take no lock of their own.
    auto lock = co_await CacheEntryLock::acquire(folder);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    auto toml = co_await fetch_plugin_toml(*client, owner, repo, tag);
    if (!toml) co_return std::unexpected(std::move(toml.error()));
    // A release without a plugin.toml, or with another language, leaves this block, which frees
    // the lock; the library branch then locks its own folder.
    if (*toml && (*toml)->plugin.language == PluginLanguage::kPython) {
      auto source = co_await resolve_source_archive(*client, owner, repo, tag, expected);
      if (!source) co_return std::unexpected(std::move(source.error()));
      co_return SourcePlugin{std::move(**toml), std::move(source->first),
                             std::move(source->second)};
    }
  }
  // The tag has been looked up by now, so the library comes from the same release whose
  // description was just read, even if a newer one appears meanwhile.
  auto library = co_await resolve_prebuilt_library(std::move(expected), std::move(owner),
                                                   std::move(repo), std::move(tag));
  if (!library) co_return std::unexpected(std::move(library.error()));
  co_return LoadablePlugin{std::move(*library)};
}

// Has three outcomes: a description, an empty optional when the release has none, or an error.
// Callers must tell the last two apart, since an absent description leads on to the prebuilt
// library. It takes no lock; resolve_release holds the folder's lock around the call.
base::Task<ResolveResult<std::optional<PluginToml>>> PluginResolver::fetch_plugin_toml(
    ResolverHttpClient client, std::string owner, std::string repo, std::string tag) const {
  if (auto ok = check_release_names(owner, repo, tag); !ok) co_return std::unexpected(ok.error());
  const std::string url = plugin_toml_url(owner, repo, tag);
  const fs::path folder = cache_dir() / release_folder_name({owner, repo, tag});
  if (auto ok = create_dir_all(folder); !ok) co_return std::unexpected(ok.error());
  const fs::path marker = folder / ".plugin-toml-absent";
  const fs::path file = folder / "plugin.toml";

  // Only a description that parsed is ever cached, and only while it is still what was
  // downloaded is it reused; anything else is fetched again. A release without a plugin.toml is
  // probed again at every resolution (one may have been added to the tag since); the absence
  // marker only counts beside a cached description.
  if (exists_no_follow(file) && matches_recorded_digest(file)) {
    if (exists_no_follow(marker)) co_return std::optional<PluginToml>{};
    auto text = read_file(file);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // A cached text that does not parse is not an error: control falls through to a new download.
    if (auto parsed = parse_plugin_toml(*text))
      co_return std::optional<PluginToml>(std::move(*parsed));
  }
  auto body = co_await fetch_bytes_or_absent(client, url);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (!*body) {
    (void)write_file_atomic(marker, "");  // a record of the last probe: a failure is harmless
    co_return std::optional<PluginToml>{};
  }
  // Parsed before it is written, so a bad download is reported without replacing what the cache
  // holds.
  auto parsed = parse_plugin_toml(**body);
  if (!parsed)
    co_return std::unexpected(ResolveError::plugin_toml_invalid(url, parsed.error().message()));
  if (auto ok = write_recorded(file, **body); !ok) co_return std::unexpected(ok.error());
  // A marker from an earlier probe must not hide the description now cached.
  remove_quietly(marker);
  co_return std::optional<PluginToml>(std::move(*parsed));
}

// Reuses the "source" folder when its digest file is there and fits; otherwise downloads the
// archive, checks it, unpacks it into "source.extract" and moves the result to "source". Returns
// the folder and the archive's digest. It takes no lock; resolve_release holds the folder's lock
// around the call.
base::Task<ResolveResult<std::pair<fs::path, std::string>>> PluginResolver::resolve_source_archive(
    ResolverHttpClient client, std::string owner, std::string repo, std::string tag,
    std::optional<std::string> expected) const {
  if (auto ok = check_release_names(owner, repo, tag); !ok) co_return std::unexpected(ok.error());
  const std::string url = source_archive_url(owner, repo, tag);
  const fs::path folder = cache_dir() / release_folder_name({owner, repo, tag});
  const fs::path src = folder / "source";
  const fs::path mark = folder / ".tarball-sha256";
  const fs::path extract = folder / "source.extract";
  if (auto ok = create_dir_all(folder); !ok) co_return std::unexpected(ok.error());

  // Both must exist: the digest file is written last, so a folder without it may be only half
  // filled.
  if (exists_no_follow(src) && exists_no_follow(mark)) {
    auto stored = read_file(mark);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    std::string digest(base::trim_ascii(*stored));
    // A given digest is checked on reuse too; a stale tree is fetched again.
    if (!expected || digest_matches(*expected, digest)) co_return std::pair{src, digest};
  }

  // Streamed to a scratch file beside the tree, which is removed again whatever happens.
  auto archive = co_await download_to_file(client, url, folder);
  if (!archive) co_return std::unexpected(std::move(archive.error()));
  const std::string digest = archive->sha256();
  // Compared before anything is deleted, so a mismatch leaves an earlier tree and its digest file
  // as they were.
  if (expected && !digest_matches(*expected, digest)) {
    co_return std::unexpected(ResolveError::checksum_mismatch(
        fmt::format("{}-{}.tar.gz", repo, tag), url, *expected, digest));
  }

  // The digest file goes first and comes back last: a tree without it is never taken as done.
  std::error_code ec;
  fs::remove(mark, ec);
  if (ec) co_return std::unexpected(io_error(mark, ec));
  if (exists_no_follow(src))
    if (auto ok = remove_tree(src); !ok) co_return std::unexpected(ok.error());
  if (auto ok = create_dir_all(src); !ok) co_return std::unexpected(ok.error());
  // Leftovers of an interrupted run would mix with the new files and upset the count of top-level
  // entries below.
  if (exists_no_follow(extract))
    if (auto ok = remove_tree(extract); !ok) co_return std::unexpected(ok.error());
  if (auto ok = create_dir_all(extract); !ok) co_return std::unexpected(ok.error());

  // Bounds the unpacked size and the number of entries, as a small archive can expand to far more
  // than its download size.
  const PluginFetchLimits limits = plugin_fetch_limits();
  if (auto unpacked = unpack_tar_gz_file(archive->path(), extract, limits.max_unpacked_bytes,
                                         limits.max_unpacked_entries);
      !unpacked) {
    // Whatever was unpacked before the refusal goes: nothing of a refused archive stays.
    (void)remove_tree(extract);
    (void)remove_tree(src);
    co_return std::unexpected(ResolveError::tarball_extraction(url, unpacked.error().text()));
  }

  // Listed in full before anything moves, because renaming entries during the iteration could
  // change what the iterator returns.
  std::vector<fs::directory_entry> entries;
  {
    fs::directory_iterator it(extract, ec);
    if (ec) co_return std::unexpected(io_error(extract, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
  }
  // An archive with a single top folder loses that layer: "repo-1.0/plugin.toml" ends up as
  // "source/plugin.toml". The link test is needed because is_directory follows links, and a lone
  // link to a folder would otherwise become the source folder itself.
  if (entries.size() == 1 && entries.front().is_directory(ec) && !entries.front().is_symlink(ec)) {
    // The folder was created empty above, so a plain remove is enough to make room for the rename.
    remove_quietly(src);
    fs::rename(entries.front().path(), src, ec);
    if (ec) co_return std::unexpected(io_error(src, ec));
  } else {
    for (const auto& e : entries) {
      // Both folders lie in the same cache entry, so each move is a rename and copies no data.
      fs::rename(e.path(), src / e.path().filename(), ec);
      if (ec) co_return std::unexpected(io_error(src / e.path().filename(), ec));
    }
  }
  (void)remove_tree(extract);  // leftovers of the scratch folder do no harm
  // If this write fails, the call fails although the tree is complete, and the next call downloads
  // it again.
  if (auto ok = write_file_atomic(mark, digest); !ok) co_return std::unexpected(ok.error());
  co_return std::pair{src, digest};
}

// Finds the library for this platform through the release index, then reuses or downloads it. The
// checks and the "latest" lookup repeat those of resolve_release because this method can also be
// called directly.
base::Task<ResolveResult<fs::path>> PluginResolver::resolve_prebuilt_library(
    std::optional<std::string> expected, std::string owner, std::string repo,
    std::string tag) const {
  auto client = build_resolver_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (auto ok = check_plain_name("owner", owner); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_plain_name("repository", repo); !ok) co_return std::unexpected(ok.error());
  if (tag == kLatestVersion) {
    auto latest = co_await latest_release_tag(*client, owner, repo);
    if (!latest) co_return std::unexpected(std::move(latest.error()));
    tag = std::move(*latest);
  }
  if (auto ok = check_plain_name("release tag", tag); !ok) co_return std::unexpected(ok.error());

  const std::string platform = plugin_platform_tag();
  // The platform is part of the folder name, so libraries for different platforms can share one
  // cache without replacing each other.
  const fs::path folder =
      cache_dir() / fmt::format("{}_{}", release_folder_name({owner, repo, tag}), platform);
  if (auto ok = create_dir_all(folder); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_cache_ownership(cache_dir(), base_dir_); !ok)
    co_return std::unexpected(ok.error());
  // Stays held until the coroutine ends, covering the index as well as the library.
  auto lock = co_await CacheEntryLock::acquire(folder);
  if (!lock) co_return std::unexpected(std::move(lock.error()));

  const std::string index_url = release_asset_url(owner, repo, tag, "release-manifest.json");
  const fs::path index_file = folder / "release-manifest.json";
  // The index decides which digest the library must have, so a cached one counts only while
  // it is the index that was downloaded (and parsed); otherwise it is fetched again.
  std::optional<ReleaseManifest> index;
  if (exists_no_follow(index_file) && matches_recorded_digest(index_file)) {
    auto index_text = read_file(index_file);
    if (!index_text) co_return std::unexpected(std::move(index_text.error()));
    // An index that does not parse stays unset here, which leads to the download below instead of
    // an error.
    if (auto parsed = parse_release_manifest(*index_text)) index = std::move(*parsed);
  }
  if (!index) {
    auto bytes = co_await fetch_bytes(*client, index_url);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto parsed = parse_release_manifest(*bytes);
    if (!parsed) {
      co_return std::unexpected(
          ResolveError::release_manifest_invalid(index_url, parsed.error().to_string()));
    }
    if (auto ok = write_recorded(index_file, *bytes); !ok) co_return std::unexpected(ok.error());
    index = std::move(*parsed);
  }
  auto entry = index->platforms.find(platform);
  if (entry == index->platforms.end()) {
    // Gathered only for the error, so that it can list the platforms the release does offer.
    std::vector<std::string> keys;
    for (const auto& [key, _] : index->platforms) keys.push_back(key);
    co_return std::unexpected(ResolveError::platform_missing(index_url, platform, keys));
  }
  // Refers into `index`, which must not be reassigned from here on.
  const ReleaseAsset& asset = entry->second;
  // This name comes from the downloaded index and is joined to the cache folder, so it has to be a
  // single path component to stay inside it.
  if (auto ok = check_plain_name("release asset file", asset.file); !ok)
    co_return std::unexpected(ok.error());
  // A digest given in the plugin entry takes the place of the index's; the library is not compared
  // with both.
  const std::string want = expected ? *expected : asset.sha256;
  const std::string asset_url = release_asset_url(owner, repo, tag, asset.file);
  const fs::path target = folder / asset.file;

  // The cached library is hashed in full at each resolution. One that no longer matches is deleted
  // and fetched again.
  if (exists_no_follow(target)) {
    auto actual = file_sha256_hex(target);
    if (!actual) co_return std::unexpected(std::move(actual.error()));
    if (digest_matches(want, *actual)) co_return target;
    remove_quietly(target);
  }
  auto library = co_await download_to_file(*client, asset_url, folder);
  if (!library) co_return std::unexpected(std::move(library.error()));
  if (!digest_matches(want, library->sha256())) {
    co_return std::unexpected(
        ResolveError::checksum_mismatch(asset.file, asset_url, want, library->sha256()));
  }
  // Only reached once the digest matched, so a file that failed the check never gets the final
  // name.
  if (auto ok = library->commit_to(target, kExecutableMode); !ok)
    co_return std::unexpected(ok.error());
  co_return target;
}

// ---- direct URLs ----

base::Task<ResolveResult<ResolvedPlugin>> PluginResolver::resolve_url(
    std::string url, std::optional<std::string> expected) const {
  auto client = build_resolver_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (!expected) {
    // Unverified code is only taken over an authenticated channel.
    const std::string scheme = base::ascii_lower(url.substr(0, 8));
    if (scheme != "https://") co_return std::unexpected(ResolveError::insecure_url(url));
  }
  const std::string name = url_file_name(url);
  if (auto ok = check_plain_name("URL file name", name); !ok) co_return std::unexpected(ok.error());

  // The folder name comes from a hash of the whole URL, so two URLs that both end in "p.so" get
  // separate folders. The first 16 hex digits keep 64 bits of it.
  const fs::path folder = cache_dir() / fmt::format("url_{}", sha256_hex(url).substr(0, 16));
  if (auto ok = create_dir_all(folder); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_cache_ownership(cache_dir(), base_dir_); !ok)
    co_return std::unexpected(ok.error());
  auto lock = co_await CacheEntryLock::acquire(folder);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  const fs::path target = folder / name;

  // Logged before the cache is looked at, so the warning also appears when a cached file is
  // reused.
  if (!expected) {
    LK_LOG(warn, kLogTarget,
           "plugin {} has no `sha256`: it is loaded without verifying its content", url,
           base::field("url", url));
  }
  if (exists_no_follow(target)) {
    // Without a pinned digest a cached file is reused only while it is exactly what we
    // downloaded (its digest was recorded beside it); a file placed there by anyone else, or
    // changed since, is fetched again.
    if (!expected) {
      if (matches_recorded_digest(target)) co_return LoadablePlugin{target};
      remove_quietly(target);
    }
  }
  // With a pinned digest the file's content is hashed and compared with it; the recorded digest
  // plays no part.
  if (expected && exists_no_follow(target)) {
    auto actual = file_sha256_hex(target);
    if (!actual) co_return std::unexpected(std::move(actual.error()));
    if (digest_matches(*expected, *actual)) co_return LoadablePlugin{target};
    remove_quietly(target);
  }
  auto download = co_await download_to_file(*client, url, folder);
  if (!download) co_return std::unexpected(std::move(download.error()));
  if (expected && !digest_matches(*expected, download->sha256())) {
    co_return std::unexpected(
        ResolveError::checksum_mismatch(name, url, *expected, download->sha256()));
  }
  // Recorded before the file gets its final name: if the work stops in between, there is a record
  // without a file and the next call downloads again. It is recorded for pinned downloads too, so
  // a later spec with the same URL and no sha256 can reuse the file.
  if (auto ok = record_digest(target, download->sha256()); !ok)
    co_return std::unexpected(ok.error());
  if (auto ok = download->commit_to(target, kExecutableMode); !ok)
    co_return std::unexpected(ok.error());
  co_return LoadablePlugin{target};
}

}  // namespace larkspindle::plugins
