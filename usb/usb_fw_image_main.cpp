// dncusbfw: writes the converter firmware image of our own that the simulated converter runs
// (any image whose download header holds is taken). A plant PC gets the converter maker's image
// under the same name instead.
//   dncusbfw OUTPUT [SIZE]     SIZE bytes (default 1024, at most 65535)
// The image: the text "KD-J5 USB converter simulation image", a 0 byte, then byte i = (i*7+3)
// mod 256 up to SIZE, so that a download whose checksum or length is wrong is told apart.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "usb/converter_protocol.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: dncusbfw OUTPUT [SIZE]\n");
    return 2;
  }
  const char* kText = "KD-J5 USB converter simulation image";
  const unsigned long size = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  if (size <= std::strlen(kText) || size > usbconv::kFirmwareMaxImage) {
    std::fprintf(stderr, "dncusbfw: SIZE must be %zu..%zu\n", std::strlen(kText) + 1, usbconv::kFirmwareMaxImage);
    return 2;
  }
  std::vector<unsigned char> image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<unsigned char>(i * 7 + 3);
  std::memcpy(image.data(), kText, std::strlen(kText) + 1);
  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "dncusbfw: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
