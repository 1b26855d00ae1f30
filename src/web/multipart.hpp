// Streaming reader of multipart/form-data request bodies (RFC 7578 over RFC 2046, as browsers
// send them): the body arrives in pieces of any size, file parts go to memory while the form's
// budget lasts and to owner-only temporary files beyond it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "web/http_types.hpp"

namespace mm::web {

// The boundary of a "multipart/form-data; boundary=..." content type (quoted or not). Fails for
// another media type, a missing or empty boundary, or one longer than the 70 bytes RFC 2046
// allows.
Result<std::string> MultipartBoundary(std::string_view content_type);

// A media type with its parameters, as in Content-Type or Content-Disposition: type and
// parameter names lower-cased, quoted values unescaped, RFC 2231 "name*=UTF-8''%E4%B8%AD"
// values decoded. Fails on a malformed or duplicated parameter.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
Result<MediaType> ParseMediaType(std::string_view text);

// Limits that protect the server from hostile bodies. The defaults are the server's.
struct MultipartLimits {
  std::uint64_t max_value_bytes = 10u << 20;  // all non-file values of the form together
  std::size_t max_parts = 1000;
  std::size_t max_part_header_bytes = 16u << 10;  // one part's header lines and the blank line
};

class MultipartParser {
 public:
  // `memory_budget`: bytes of file content kept in memory across the form (32 MiB for the
  // server); beyond it each file part goes to a temporary file created in `temp_dir` (empty: the
  // system's temporary directory).
  MultipartParser(std::string boundary, std::uint64_t memory_budget, std::string temp_dir);
  MultipartParser(std::string boundary, std::uint64_t memory_budget, std::string temp_dir,
                  MultipartLimits limits);
  // Removes its temporary files unless Finish handed them over.
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Takes the next piece of the body; any split works, even one byte at a time. Besides the
  // parts' content it holds at most the piece plus a boundary's length (or a part header still
  // arriving). After the first failure every call returns that failure, and the temporary files
  // are already gone.
  Error Feed(std::string_view piece);
  // The form, once the closing boundary has been read; its temporary files then belong to the
  // caller (RemoveTempFiles). Fails when the body ended early or Feed failed.
  Result<std::shared_ptr<MultipartForm>> Finish();

 private:
  enum class State { kPreamble, kBoundaryLine, kHeaders, kContent, kEpilogue, kFailed };

  Error fail(std::string message);
  Error step(bool& progressed);
  Error scanDelimiter(bool in_content, bool& progressed);
  Error startPart(std::string_view header_block);
  Error appendContent(std::string_view data);
  Error endPart();
  Error spillToFile();
  bool closeFile();  // false when the last writes failed
  void removeFiles();

  std::string delimiter_;  // CRLF "--" boundary
  std::uint64_t memory_budget_;
  std::string temp_dir_;
  MultipartLimits limits_;

  State state_ = State::kPreamble;
  Error error_;
  // Bytes not yet consumed start at read_: between pieces only the tail that may still turn out
  // to be a delimiter (or a part header still arriving).
  std::string buffer_;
  std::size_t read_ = 0;
  std::size_t header_scan_from_ = 0;  // where the search for the header block's end resumes
  bool boundary_padded_ = false;  // blanks already read after the boundary: no "--" may follow
  std::size_t parts_ = 0;
  std::uint64_t memory_used_ = 0;
  std::uint64_t value_bytes_ = 0;

  // The part being read.
  enum class PartKind { kSkipped, kValue, kFile };
  PartKind part_kind_ = PartKind::kSkipped;
  std::string part_name_;
  std::string part_value_;
  FormFile part_file_;
  std::FILE* file_ = nullptr;

  std::shared_ptr<MultipartForm> form_ = std::make_shared<MultipartForm>();
  std::vector<std::string> temp_paths_;  // every temporary file created, until handed over
};

// Removes the temporary files of `form` (the server calls it after the request).
void RemoveTempFiles(const MultipartForm& form);

}  // namespace mm::web
