#include "commandrunner/script.h"

namespace kryvane::commandrunner {

Error runScriptCommon(const Context&, std::string_view, std::string_view, std::string_view, bool, IRunCommand&,
                      std::string_view, const std::string&) {
  return Error("not implemented");
}

}  // namespace kryvane::commandrunner
