// The host's processor registers: plain memory that tests set.
#include "platform/arm/sysreg.h"

fake_sysreg_file fake_sysregs;
