/*
 * Compresses a text in memory with zlib and decides from an Accept-Encoding value whether a client
 * takes the result. The two functions share no state; a caller is free to use either alone.
 */
#include "base/gzip.h"

#include <zlib.h>

#include <stdexcept>

#include "base/text.h"

namespace qpm::base {

std::string Gzip(std::string_view text) {
  z_stream stream{};
  // 15 bits of window, plus 16 for the gzip wrapper instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // deflateBound gives the most this stream can need, so a single deflate call with Z_FINISH can
  // end it; the string is then cut to the bytes written.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (done != Z_STREAM_END) throw std::runtime_error("gzip: the output did not fit its bound");
  return out;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (const std::string& entry : SplitKeepingEmpty(accept_encoding, ',')) {
    // For "br, gzip;q=0.5" the second entry splits into " gzip" and "q=0.5", hence the trimming of
    // each part.
    std::vector<std::string> parts = SplitKeepingEmpty(entry, ';');
    const std::string coding = Trim(parts[0]);
    if (!EqualsIgnoringCase(coding, "gzip") && coding != "*") continue;
    bool refused = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string parameter = Trim(parts[i]);
      if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
        const std::string value = Trim(std::string_view(parameter).substr(2));
        // A value made only of zeros and dots counts as zero: "0.000" refuses, "0.5" does not. An
        // empty value refuses nothing.
        refused = !value.empty() && value.find_first_not_of("0.") == std::string::npos;
      }
    }
    if (!refused) return true;
  }
  return false;
}

}  // namespace qpm::base
