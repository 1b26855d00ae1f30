// The console's own request and response types: handlers and request steps see these, never the
// HTTP library's, so that handler code stays free of Boost.Beast.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace mm::web {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every value of `name` by `value`.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value, or empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// One file of a multipart form: held in memory while the form's memory budget lasts, else in a
// temporary file that is removed after the request.
struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::string memory;     // the content, when in memory
  std::string temp_path;  // the content, when on disk (non-empty)
};

// A parsed multipart/form-data body.
struct MultipartForm {
  std::multimap<std::string, std::string> values;
  std::multimap<std::string, FormFile> files;
  // The first file of `field`, or nullptr.
  const FormFile* File(std::string_view field) const;
};

struct Request {
  std::string method;          // "GET", "POST", ...
  std::string target;          // the request target as sent ("/a%20b?x=1")
  std::string path;            // the target's path, percent-decoded
  std::string raw_query;       // the target's query, as sent, without "?"
  Headers headers;
  std::string body;            // the body of a request that is not a multipart form
  std::shared_ptr<const MultipartForm> form;  // set for multipart/form-data bodies; may be null
  Error form_error;            // why the multipart body could not be parsed, if it could not
  std::string remote_address;  // the peer's IP address
  std::map<std::string, std::string> params;  // path parameters, percent-decoded

  // The first value of query parameter `name`, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  // Path parameter `name`, or empty text.
  std::string Param(const std::string& name) const;
};

// A region of a file sent as the body (static pages, downloads).
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // when set, the body is this file region instead of `body`
  // When set, the body is produced by this function instead: it is called on a worker thread with
  // a writer that takes one piece and gives false once the client is gone (noticed at the latest
  // one 64 KiB chunk later: small pieces are gathered into chunks of that size). No length is
  // known in advance (chunked transfer).
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;
};

// One request's way through the request steps and the handler.
class Context {
 public:
  Request request;
  Response response;

  // Stops the chain: no later step or handler runs; `response` is the answer.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }

  // Values that steps leave for later steps and the handler ("JWT_PAYLOAD", "username").
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;

 private:
  bool aborted_ = false;
  std::map<std::string, std::any> values_;
};

// A request step or a handler of the portable kind: runs on a worker thread and may block.
using Handler = std::function<void(Context&)>;

}  // namespace mm::web
