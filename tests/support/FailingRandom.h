#pragma once
// Makes the operating system's random generator fail in this process, so
// that code under test meets a failing plat::RandomBytes unchanged. Meant for
// a child process (QV_TEST_CHILD): the filter cannot be removed again.

namespace qvtest {

// Installs a seccomp filter under which getrandom fails with EIO. False when
// filters are not available here (the caller should then skip).
bool MakeRandomFail();

}  // namespace qvtest
