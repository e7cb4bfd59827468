#pragma once

// The data model checks text with the base layer's strict UTF-8 rules.

#include "larkspindle/base/utf8.h"

namespace larkspindle::types {

using base::is_valid_utf8;
using base::utf8_check;
using base::utf8_lossy;
using base::Utf8Error;

}  // namespace larkspindle::types
