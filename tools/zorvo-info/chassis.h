// zorvo-info chassis [-p] FAMILY DIR.
#ifndef ZORVO_TOOLS_ZORVO_INFO_CHASSIS_H
#define ZORVO_TOOLS_ZORVO_INFO_CHASSIS_H

#include <string>

// Writes into `dir` a simulated chassis detected as `family` (a number or its
// word) and prints what it chose; the exit status: 0 done, 1 no such board, or
// `dir` cannot be written, holds files of another kind, or has no parent
// directory (made only with `make_parents`); 2 not a family.
int zorvo_info_chassis(const std::string &family, const std::string &dir, bool make_parents);

#endif
