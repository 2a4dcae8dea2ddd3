// QLBASE - base library of the Quillon mail system.
#include "qlbase/session/mengine.h"

#include <gtest/gtest.h>

namespace {}  // namespace
