// Form input of a command request as a list of fields: the query string, a
// URL-encoded POST body, or a multipart body with uploaded files. The
// request's variable set takes them in order (a later field of the same name
// replaces an earlier one), as form fields, apart from program variables.
//
// The one idea: decoding never trusts the client's sizes. Bodies are read
// through the request's body counter, uploads go to files created with
// O_EXCL in the temporary folder, and every decoder here is a plain function
// of its input, so the same code is fuzzed without a socket.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

struct FormField {
  std::string name;                  // exactly as sent
  std::optional<std::string> value;  // none for an upload
  std::string file;                  // the upload's temporary file ("" for none)
};

// URL-encoded bodies larger than this are refused (413).
inline constexpr long long kMaxUrlEncodedBody = 1024 * 1024;
// Default of the setting "http_max_upload" (bytes of a multipart body).
inline constexpr long long kDefaultMaxUpload = 64LL * 1024 * 1024;
// Shift decoding stops after this many characters.
inline constexpr std::size_t kShiftDecodeLimit = 9216;

// "%" and two hexadecimal digits (either case) become that byte; any other
// "%" stays.
std::string percent_decode(std::string_view text);

// "+-" becomes "&"; "+" then base64 up to the next "-" becomes the decoded
// bytes without their zero bytes (UTF-16 runs give their one-byte
// characters); everything else is copied. A "+" with no "-" after it is
// copied as it is. At most kShiftDecodeLimit characters.
std::string shift_decode(std::string_view text);

// Name=value pairs separated by "&", "+" for a space, percent-decoded. Only
// a text with neither "&" nor "=" is shift-decoded first. Pieces without
// "=" are ignored.
void decode_pairs(std::string_view text, std::vector<FormField>& out);

// Content type of an upload whose part names none, from its file name.
std::string_view upload_content_type(std::string_view file_name);

// The body bytes of the request: up to `size` bytes into `out`, 0 at the
// end (or when the connection failed).
using BodySource = std::function<long(char* out, std::size_t size)>;

// Where uploaded files go and how each is made.
struct UploadTarget {
  std::string directory;  // the connection's temporary folder
};

// Decodes a multipart/form-data body read from `source` (which ends at the
// declared length). `content_type` is the request's; its "boundary=" names
// the boundary, else the first line beginning with "-" does. Uploads are
// written in the uploaded-file format: the client's file name without its
// folder, LF, the content type, LF, then the content as LF-ended lines.
void decode_multipart(std::string_view content_type, const BodySource& source, const UploadTarget& uploads,
                      std::vector<FormField>& out);

}  // namespace kestrune::web
