// The file reply: a file's content with byte ranges and conditional requests.
#pragma once

#include <string>

namespace http {

class Context;

/// Serves the file at `path` on `c`, streaming it from disk:
/// - 200 with Content-Length, Accept-Ranges "bytes" and Last-Modified; the
///   Content-Type from the extension when known, else sniffed from the first
///   512 bytes;
/// - If-Modified-Since not earlier than the modification time (whole
///   seconds) gives 304; If-Unmodified-Since, If-Match, If-None-Match and
///   If-Range are honoured as for a resource without entity tags;
/// - one satisfiable range gives 206 with Content-Range, several give a
///   multipart/byteranges body (ranges adding up to more than the file are
///   ignored: 200), none satisfiable gives 416;
/// - a missing file (or a directory) gives 404 "404 page not found\n", no
///   permission 403 "403 Forbidden\n", any other open failure 500
///   "500 Internal Server Error\n", each as text/plain; charset=utf-8 with
///   X-Content-Type-Options "nosniff".
/// Returns when the reply is complete or the connection has failed.
void ServeFile(Context& c, const std::string& path);

}  // namespace http
