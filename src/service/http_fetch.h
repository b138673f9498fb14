// The HTTP client of remote images and favicons: GET only, within a time limit and a size
// limit, never led from a public address to an internal one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "model/result.h"

namespace kestro::service {

struct HttpReply {
  long status = 0;
  std::string contentType;
  std::string body;
};

// GET of an absolute http(s) URL within an overall time limit; the body is cut at maxBytes.
// Redirects are followed to http(s) only, and never from a public address to an internal one.
Result<HttpReply> httpGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxBytes);

// Addresses a public page must not be able to send the client to: loopback, private, link-local,
// shared and unspecified ranges, in IPv4 and IPv6 (IPv4-mapped included); an unreadable address
// counts as internal.
bool isInternalAddress(const std::string& ip);

}  // namespace kestro::service
