// The file and ZIP helpers: the single bounded read, the ZIP signature test, the extraction with
// its refusals and modes, and the saving of content in pieces.
#include "tools/file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_root.hpp"
#include "tools/test_zip.hpp"

namespace mm::tools {
namespace {

namespace fs = std::filesystem;
using test::ZipDirectory;
using test::ZipFile;
using test::ZipSymlink;

// The umask can only be read by setting it, so it is set to 0 and the old mask is put back at
// once. Expected modes below are the requested mode with these bits cleared.
unsigned currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Keeps the permission bits plus the setuid, setgid and sticky bits, dropping the file type;
// fs::status follows links.
unsigned modeOf(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

// Every path below `dir`, relative, sorted.
std::vector<std::string> listTree(const fs::path& dir) {
  std::vector<std::string> names;
  // A target that was never created lists as empty, so refused archives compare cleanly.
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // generic_string gives forward slashes, so the expected lists need no platform case.
    names.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh root_ that is removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  test::TempRoot root_;
};

TEST_F(FileTest, ReadFileMakesOneReadIntoAnExactBuffer) {
  test::WriteFile(root_ / "short", "abc");
  test::WriteFile(root_ / "long", "0123456789");
  test::WriteFile(root_ / "empty", "");

  // The buffer always has the requested length and count says how much is real: a limit of 5 on
  // "abc" gives count 3 and two trailing zero bytes.
  ReadResult short_read = ReadFile((root_ / "short").string(), 5);
  EXPECT_TRUE(short_read.error.ok());
  EXPECT_EQ(short_read.count, 3u);
  EXPECT_EQ(short_read.buffer, std::string("abc\0\0", 5));

  // A longer file yields only the first limit bytes from one read, never the rest.
  ReadResult long_read = ReadFile((root_ / "long").string(), 4);
  EXPECT_TRUE(long_read.error.ok());
  EXPECT_EQ(long_read.count, 4u);
  EXPECT_EQ(long_read.buffer, "0123");

  // An empty file is reported as an error whose text is "EOF", while the buffer is still sized to
  // the limit.
  ReadResult empty = ReadFile((root_ / "empty").string(), 3);
  EXPECT_EQ(empty.error.message(), "EOF");
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.buffer, std::string(3, '\0'));

  ReadResult missing = ReadFile((root_ / "missing").string(), 3);
  EXPECT_TRUE(missing.error);
  // rfind with position 0 is a prefix test: the message must start with "open", the path and ": ",
  // followed by the system text.
  EXPECT_EQ(missing.error.message().rfind("open " + (root_ / "missing").string() + ": ", 0), 0u);
  EXPECT_TRUE(missing.buffer.empty());
  EXPECT_EQ(missing.count, 0u);
}

TEST_F(FileTest, IsZipFileLooksAtTheFirstFourBytes) {
  struct Row {
    const char* label;
    std::string content;
    bool zip;
    const char* error;  // nullptr: none
  };
  // A nonempty file shorter than four bytes is simply not a ZIP, with no error; only the empty
  // file gives the EOF error, and only the local-file signature counts, not the end-of-directory
  // one.
  const Row rows[] = {
      {"empty", "", false, "EOF"},
      {"three signature bytes", std::string("PK\x03", 3), false, nullptr},
      {"signature", std::string("PK\x03\x04", 4), true, nullptr},
      {"signature and more", std::string("PK\x03\x04rest", 8), true, nullptr},
      {"end-of-directory signature", std::string("PK\x05\x06", 4), false, nullptr},
      {"text", "hello world", false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path path = root_ / "upload";
    // The same path is rewritten for each row; WriteFile truncates, so earlier content cannot leak
    // into a later row.
    test::WriteFile(path, row.content);
    const auto result = IsZipFile(path.string());
    if (row.error != nullptr) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), row.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result.value(), row.zip);
    }
  }
  EXPECT_FALSE(IsZipFile((root_ / "missing").string()).ok());
}

TEST_F(FileTest, UzipWritesEntriesWithTheirModesAndCreatesMissingParents) {
  const unsigned mask = currentUmask();
  // Three full chunks plus 17 bytes, so the copy loop runs through several whole chunks and then a
  // partial one.
  const std::string big(3 * kCopyChunkBytes + 17, 'x');
  // The third argument carries file-type bits (040 directory, 0100 regular) above the permissions;
  // only the permission part is expected on disk, reduced by the umask.
  test::WriteZip(root_ / "ui.zip", {
                                       ZipDirectory("assets/", 040750),
                                       ZipFile("assets/app.js", "js", 0100640),
                                       ZipFile("run.sh", "#!/bin/sh\n", 0100755),
                                       // No directory entries for these: their parents are made.
                                       ZipFile("deep/er/page.html", "<p>", 0100644),
                                       ZipFile("img\\logo.svg", "<svg/>", 0100644),
                                       ZipFile("big.bin", big),
                                       ZipFile("version", "movrik-ui_v1.0.0_20250310093908\n"),
                                   });
  const fs::path target = root_ / "webnew";
  ASSERT_TRUE(Uzip((root_ / "ui.zip").string(), target.string()).ok());

  // The backslash name becomes the path img/logo.svg, and deep and deep/er appear although the
  // archive has no entries for them.
  EXPECT_EQ(listTree(target), (std::vector<std::string>{"assets", "assets/app.js", "big.bin", "deep", "deep/er",
                                                        "deep/er/page.html", "img", "img/logo.svg", "run.sh",
                                                        "version"}));
  EXPECT_EQ(test::ReadFile(target / "assets/app.js"), "js");
  EXPECT_EQ(test::ReadFile(target / "img/logo.svg"), "<svg/>");
  EXPECT_EQ(test::ReadFile(target / "big.bin"), big);
  EXPECT_EQ(modeOf(target / "assets"), 0750 & ~mask);
  EXPECT_EQ(modeOf(target / "assets/app.js"), 0640 & ~mask);
  EXPECT_EQ(modeOf(target / "run.sh"), 0755 & ~mask);
  // Parents made for an entry without its own directory entry get 0755 before the umask.
  EXPECT_EQ(modeOf(target / "deep/er"), 0755 & ~mask);
}

TEST_F(FileTest, UzipReplacesTheContentOfExistingFilesAndKeepsOthers) {
  const fs::path target = root_ / "webnew";
  // The old content is longer than the new one, so a missing truncation would leave a tail after
  // "short".
  test::WriteFile(target / "index.html", "a much longer page left by an earlier attempt");
  test::WriteFile(target / "stale.js", "stale");
  test::WriteZip(root_ / "ui.zip", {ZipFile("index.html", "short")});

  ASSERT_TRUE(Uzip((root_ / "ui.zip").string(), target.string()).ok());
  EXPECT_EQ(test::ReadFile(target / "index.html"), "short");
  EXPECT_EQ(test::ReadFile(target / "stale.js"), "stale");
}

TEST_F(FileTest, UzipRefusesEntriesThatLeaveTheTargetAndStopsThere) {
  struct Row {
    const char* label;
    test::ZipEntry entry;
  };
  const Row rows[] = {
      {"parent", ZipFile("../evil.txt", "x")},
      {"parent after a directory", ZipFile("a/../../evil.txt", "x")},
      {"parent with backslashes", ZipFile("..\\evil.txt", "x")},
      {"absolute", ZipFile("/evil.txt", "x")},
      {"absolute with a backslash", ZipFile("\\evil.txt", "x")},
      {"drive letter", ZipFile("C:\\evil.txt", "x")},
      {"directory outside", ZipDirectory("../outside/")},
      {"symbolic link", ZipSymlink("link", "../..")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh scratch root per row keeps files an earlier row escaped with out of this row's
    // listing.
    test::TempRoot scratch;
    // The target sits two levels down, so an entry that climbs out would land inside top and show
    // up in the listing.
    const fs::path target = scratch / "top" / "webnew";
    fs::create_directories(target);
    // The bad entry sits between two good ones, so the test can show extraction stops at the
    // refusal rather than skipping it.
    test::WriteZip(scratch / "ui.zip", {ZipFile("first.txt", "1"), row.entry, ZipFile("after.txt", "2")});

    const Error err = Uzip((scratch / "ui.zip").string(), target.string());
    ASSERT_TRUE(err);
    // The error text must name the refused entry.
    EXPECT_NE(err.message().find(row.entry.name), std::string::npos) << err.message();
    // The entry before stays, nothing of the refused one or of those after it is written.
    EXPECT_EQ(listTree(scratch / "top"), (std::vector<std::string>{"webnew", "webnew/first.txt"}));
  }
}

TEST_F(FileTest, UzipKeepsNamesThatClimbButStayInside) {
  // "a/../b.txt" resolves to b.txt inside the target and no directory a is left behind; "./c.txt"
  // becomes c.txt.
  test::WriteZip(root_ / "ui.zip", {ZipFile("a/../b.txt", "b"), ZipFile("./c.txt", "c")});
  const fs::path target = root_ / "webnew";
  ASSERT_TRUE(Uzip((root_ / "ui.zip").string(), target.string()).ok());
  EXPECT_EQ(listTree(target), (std::vector<std::string>{"b.txt", "c.txt"}));
}

TEST_F(FileTest, UzipReportsUnusableArchives) {
  // An empty archive path is rejected with a fixed message before any file is opened.
  EXPECT_EQ(Uzip("", (root_ / "webnew").string()).message(), "zip文件路径为空");
  // The file starts with the ZIP signature but is not a valid archive, so opening fails; a non-OK
  // Error tests true.
  test::WriteFile(root_ / "broken.zip", std::string("PK\x03\x04 not really", 15));
  EXPECT_TRUE(Uzip((root_ / "broken.zip").string(), (root_ / "webnew").string()));
  EXPECT_TRUE(Uzip((root_ / "missing.zip").string(), (root_ / "webnew").string()));
  // None of the failures above creates the target directory.
  EXPECT_FALSE(fs::exists(root_ / "webnew"));
}

TEST_F(FileTest, SavingCreatesOrTruncatesAndCopiesInPieces) {
  const unsigned mask = currentUmask();
  const fs::path nested = root_ / "a" / "b" / "new_movrik";
  // Only the parents of the path are created, each with the given mode reduced by the umask; the
  // file itself is not made here.
  ASSERT_TRUE(MakeParentDirectories(nested.string(), 0750).ok());
  EXPECT_EQ(modeOf(root_ / "a"), 0750 & ~mask);
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0750 & ~mask);

  ASSERT_TRUE(WriteWholeFile(nested.string(), "first, longer content").ok());
  // A new file is created with 0666 less the umask.
  EXPECT_EQ(modeOf(nested), 0666 & ~mask);
  fs::permissions(nested, static_cast<fs::perms>(0700));
  ASSERT_TRUE(WriteWholeFile(nested.string(), "second").ok());
  EXPECT_EQ(test::ReadFile(nested), "second");
  // Rewriting an existing file truncates it but leaves its 0700 mode as it was.
  EXPECT_EQ(modeOf(nested), 0700u) << "an existing file keeps its mode";

  // Two chunks plus 5 bytes, so the copy needs three reads and a short last one.
  const std::string big(2 * kCopyChunkBytes + 5, 'y');
  test::WriteFile(root_ / "source", big);
  ASSERT_TRUE(CopyIntoFile((root_ / "source").string(), nested.string()).ok());
  EXPECT_EQ(test::ReadFile(nested), big);
  EXPECT_TRUE(CopyIntoFile((root_ / "missing").string(), nested.string()));
}

TEST_F(FileTest, AShortWriteIsAnError) {
  // Writes to /dev/full fail with "No space left on device".
  fs::create_symlink("/dev/full", root_ / "full");
  const std::string path = (root_ / "full").string();
  EXPECT_TRUE(WriteWholeFile(path, "content"));
  // One byte over a chunk makes the copy reach a second write.
  test::WriteFile(root_ / "source", std::string(kCopyChunkBytes + 1, 'z'));
  const Error err = CopyIntoFile((root_ / "source").string(), path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("No space left on device"), std::string::npos) << err.message();
}

TEST_F(FileTest, FileStepsGiveErrorsThatNameThePaths) {
  const std::string file = (root_ / "f").string();
  test::WriteFile(file, "x");
  EXPECT_TRUE(PathExists(file).value());
  EXPECT_FALSE(PathExists((root_ / "missing").string()).value());
  // A 300-byte name is longer than the usual 255-byte name limit, so stat fails with an error
  // instead of reporting that the path is missing.
  const std::string too_long = (root_ / std::string(300, 'n')).string();
  ASSERT_FALSE(PathExists(too_long).ok());
  EXPECT_EQ(PathExists(too_long).error().message().rfind("stat " + too_long + ": ", 0), 0u);

  ASSERT_TRUE(RenamePath(file, (root_ / "g").string()).ok());
  // The source is already gone, so the second rename fails with a message naming both paths.
  const Error rename = RenamePath(file, (root_ / "h").string());
  EXPECT_EQ(rename.message().rfind("rename " + file + " " + (root_ / "h").string() + ": ", 0), 0u);

  test::WriteFile(root_ / "dir" / "inside", "x");
  // RemovePath will not delete a non-empty directory; RemoveTree does, and succeeds again when
  // nothing is left.
  EXPECT_EQ(RemovePath((root_ / "dir").string()).message().rfind("remove ", 0), 0u) << "not empty";
  EXPECT_TRUE(RemoveTree((root_ / "dir").string()).ok());
  EXPECT_TRUE(RemoveTree((root_ / "dir").string()).ok()) << "nothing to remove";
  ASSERT_TRUE(SetMode((root_ / "g").string(), 0755).ok());
  // SetMode sets the exact mode; the umask is not applied.
  EXPECT_EQ(modeOf(root_ / "g"), 0755u);
}

}  // namespace
}  // namespace mm::tools
