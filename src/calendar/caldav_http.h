// The HTTP side of a CalDAV account: one libcurl handle with basic authentication, a time limit
// per request and an overall deadline, and the URL arithmetic (origin, paths, hrefs) around it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace kestro::calendar {

struct HttpReply {
  long status = 0;
  std::string reason;  // the status line's text, e.g. "Not Found"
  std::string body;
  std::string etag;
};

// Error code of a write the server refused because the object changed (or appeared) meanwhile.
inline constexpr std::string_view kErrConflict = errc::kCalConflict;

class Http {
 public:
  // endpoint: an absolute http(s) URL. insecure: accept any TLS certificate.
  static Result<std::unique_ptr<Http>> Open(const std::string& endpoint, std::string user, std::string password,
                                            bool insecure);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // No request may run past this moment (each one is also limited to 30 seconds).
  void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // One request to a path on the endpoint's origin (or the endpoint itself when path is empty).
  // A transport failure is an error; any HTTP status is a reply.
  Result<HttpReply> request(std::string_view method, std::string_view path, std::string_view body,
                            const std::vector<std::string>& headers);

  // "scheme://host[:port]" of the endpoint.
  const std::string& origin() const { return origin_; }
  // The endpoint's path ("/" when it has none).
  const std::string& endpointPath() const { return endpointPath_; }
  // The path an href names when it lies on the endpoint's origin, else an empty text. Relative
  // hrefs resolve against base (a path); dot segments are removed.
  std::string pathOf(std::string_view href, std::string_view base) const;

 private:
  Http() = default;
  std::string origin_, endpointPath_, endpoint_;
  std::string user_, password_;
  bool insecure_ = false;
  void* curl_ = nullptr;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// "METHOD path: 404 Not Found": the text of an unexpected status.
Error statusError(const HttpReply& r);

// True for 127.0.0.0/8, ::1 and "localhost" names.
bool isLoopbackHost(std::string_view host);

}  // namespace kestro::calendar
