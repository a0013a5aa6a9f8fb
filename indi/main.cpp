// indi_kyrane: the photometer as an INDI device. INDI's driver library brings main() and the
// event loop; it finds the device through this one instance.

#include "kyranedriver.h"

#include <memory>

namespace {
const std::unique_ptr<kyrane::indi::KyraneDriver> driver =
    std::make_unique<kyrane::indi::KyraneDriver>();
}
