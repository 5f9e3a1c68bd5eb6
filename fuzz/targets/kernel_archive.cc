// The kernel release archive, as a ".gz" stream and as a ZIP: the executable comes out, or
// the archive is refused as not unpackable.
#include "fuzz_support.h"
#include "runtime/install.h"

using namespace larkspan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* name : {"mihomo-linux-amd64-v1.gz", "mihomo-windows-amd64-v1.zip"}) {
    auto binary = runtime::extract_kernel_binary(name, fuzz::text_of(data, size));
    fuzz::check(binary ? !binary->empty() : binary.error() == runtime::KernelInstallError::Unpack,
                "an empty executable, or an archive refused for another reason than unpacking");
  }
  return 0;
}
