#include "support/FailingRandom.h"

namespace qvtest {

// The system's generator cannot be made to fail from inside the process
// here; the tests that need it skip.
bool MakeRandomFail() { return false; }

}  // namespace qvtest
