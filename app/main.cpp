// Process entry. The program grows subsystem by subsystem; for now it reports what it can do.
#include <cstdio>

#include "drovelith/support/clock.hpp"
#include "drovelith/support/uuid.hpp"

int main() {
  std::printf("Drovelith 0.1.0\n");
  std::printf("  support library ready: id %s at %llu ms\n", drovelith::new_uuid_v4().c_str(),
              static_cast<unsigned long long>(drovelith::current_timestamp_ms()));
  std::printf("  not built yet: editor bridge, copilot service, windows (see README)\n");
  return 0;
}
