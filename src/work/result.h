// The answer to one job of the phone app, as the connection loop posts it
// to the central's "/result".
#ifndef NUVRA_WORK_RESULT_H_
#define NUVRA_WORK_RESULT_H_

#include <string_view>

#include "core/json.h"

namespace nuvra {

// The answer to one job: an HTTP-like status and a JSON value.
struct jobResult {
  int Status = 0;
  json::RawValue Data;  // written whole as the "data" of "/result"
};

// A failure: the status and an object whose one member "error" holds the
// sentence the phone app shows.
jobResult errorResult(int status, std::string_view message);

// The success of "interrupt" and "prompt": 200 {"ok":true}.
jobResult okResult();

}  // namespace nuvra

#endif  // NUVRA_WORK_RESULT_H_
