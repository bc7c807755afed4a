// TRELLIS_EXPORT: marks what the shared library exports to host programs. Header only;
// no state.
#pragma once

#define TRELLIS_EXPORT __attribute__((visibility("default")))
