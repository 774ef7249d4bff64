// Start-up steps that belong to the operating system.
#pragma once

namespace kryvane::platform {

// Windows registers userenv.dll (regsvr32) and reports the outcome through
// the plain line logger. Other systems have nothing to register and print
// nothing.
void registerSystemLibraries();

}  // namespace kryvane::platform
