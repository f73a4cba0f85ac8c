// tarvik: the flash image packager.
//
//   tarvik [CONFIG]
//
// Reads the partition configuration CONFIG ("config.json" unless it is the only argument)
// and writes the flash image and the application image to the working directory.
#include "platform/file_io.h"
#include "platform/utf8.h"
#include "tarvik/driver.h"

int main(int argc, char** argv) {
    platform::open_standard_streams();
    return run_tarvik(platform::utf8_arguments(argc, argv));
}
