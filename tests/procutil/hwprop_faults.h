// Faults injected into the hardware property store by call, for the branches
// that read the same property twice in one call.
#ifndef ZORVO_TESTS_PROCUTIL_HWPROP_FAULTS_H
#define ZORVO_TESTS_PROCUTIL_HWPROP_FAULTS_H

#include <vector>

namespace ztest {

// The results of the next hwprop_get_string calls: 0 passes the call through
// to the store, any other value fails it with that code. Later calls pass.
void hwprop_script(std::vector<int> results);
// Calls of hwprop_get_string since the last script.
int hwprop_calls();

} // namespace ztest

#endif
