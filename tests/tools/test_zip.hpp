// Builds ZIP archives for tests with libzip: named entries in the given order, with or without
// unix mode bits, directories, symbolic links, stored or compressed.
#pragma once

#include <zip.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mm::test {

struct ZipEntry {
  std::string name;
  std::string content;                // a link's target for a symbolic link
  std::optional<std::uint32_t> mode;  // unix mode with type bits (0100644, 040755, 0120777)
  bool directory = false;             // added as a directory entry (name as given)
  bool stored = false;                // written without compression (else libzip's default)
};

inline ZipEntry ZipFile(std::string name, std::string content, std::optional<std::uint32_t> mode = std::nullopt) {
  return {std::move(name), std::move(content), mode, false, false};
}
inline ZipEntry ZipDirectory(std::string name, std::optional<std::uint32_t> mode = std::nullopt) {
  return {std::move(name), "", mode, true, false};
}
inline ZipEntry ZipSymlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0120777, false, false};
}
inline ZipEntry ZipStored(std::string name, std::string content, std::optional<std::uint32_t> mode = std::nullopt) {
  return {std::move(name), std::move(content), mode, false, true};
}

// Writes the archive to `path`; entry names are stored as given, unchecked.
inline void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr) << "zip_open " << code;
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.directory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(source);
    }
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    if (entry.stored) {
      ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
    }
    if (entry.mode) {
      ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 *entry.mode << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

}  // namespace mm::test
