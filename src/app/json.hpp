// The JSON module: the value (json_value), the tree reader (json_reader), the one pass
// (json_transcode) and the writer (json_writer), over the UTF-8 routines (utf8). Include this to
// use any of them.
#pragma once

#include "app/json_reader.hpp"
#include "app/json_transcode.hpp"
#include "app/json_value.hpp"
#include "app/json_writer.hpp"
#include "app/utf8.hpp"
