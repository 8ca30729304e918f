#include <zevBiometrics/common/zevBiometrics_Classes.h>

namespace zev {

// Out-of-line destructors give each class one home for its type information, so an
// exception thrown in one module is caught by type in another.
TzevBiometricsException::~TzevBiometricsException() = default;

TzevBiometrics_Component::~TzevBiometrics_Component() = default;

}  // namespace zev
