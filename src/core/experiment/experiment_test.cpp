#include "core/experiment/testutil_test.h"
