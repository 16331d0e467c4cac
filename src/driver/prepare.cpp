#include "driver.h"

namespace upgrade {

void prepare_device() {}

}  // namespace upgrade
