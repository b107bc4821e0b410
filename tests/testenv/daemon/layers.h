// Layer tars built in memory for tests, and their compressed forms.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ctrimg::testenv {

// Builds image layers in memory. A list of TarEntry values goes through MakeTar, which drives
// libarchive into a string, and that string can then go through Gzip or Zstd. The small builder
// functions pair a kind with its usual mode and put either content or a link target into data. A
// refused header or a failed compression aborts the process, so callers get no error to check.
struct TarEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kCharDevice } kind = kFile;
  std::string name;
  std::string data;  // file content, or the link target
  int mode = 0644;
};

inline TarEntry File(std::string name, std::string data, int mode = 0644) {
  return {TarEntry::kFile, std::move(name), std::move(data), mode};
}
inline TarEntry Dir(std::string name) { return {TarEntry::kDir, std::move(name), "", 0755}; }
inline TarEntry Symlink(std::string name, std::string target) {
  return {TarEntry::kSymlink, std::move(name), std::move(target), 0777};
}
inline TarEntry Hardlink(std::string name, std::string target) {
  return {TarEntry::kHardlink, std::move(name), std::move(target), 0644};
}

// A pax tar of the entries, in order, names exactly as given.
inline std::string MakeTar(const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buf(1 << 20);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* ud, const void* b, size_t n) -> la_ssize_t {
        // Returning n tells libarchive that the whole block was taken; a negative value would mean
        // failure.
        static_cast<std::string*>(ud)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarEntry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    // A fixed time keeps the clock out of the archive, so the digest of a layer does not change
    // from run to run.
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size must stand in the header before any data is written, as libarchive cuts the
        // data off at it.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::kDir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case TarEntry::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case TarEntry::kCharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, 0x0103);
        break;
    }
    if (archive_write_header(a, ae) != ARCHIVE_OK) std::abort();
    if (e.kind == TarEntry::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(ae);
  }
  // Closing writes the end-of-archive blocks through the callback, so out is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string Gzip(const std::string& in, int level = 6) {
  z_stream zs{};
  // Window bits of 15 plus 16 ask zlib for a gzip header and trailer instead of its own wrapper.
  deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets one deflate call with Z_FINISH reach the end of the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  return out;
}

}  // namespace ctrimg::testenv
