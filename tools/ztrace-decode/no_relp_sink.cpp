// A build without librelp: --to relp: is refused, saying why.
#include "sink.h"

namespace ztrace::decode {

std::unique_ptr<Sink> make_relp_sink(const std::string &, const std::string &, std::ostream &,
                                     const std::atomic<bool> &)
{
    return nullptr;
}

} // namespace ztrace::decode
