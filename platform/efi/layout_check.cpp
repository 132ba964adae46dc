// Compiles every UEFI definition once in each build, so that the layout
// checks in the headers hold for the image and for the 32-bit host alike,
// whether or not other code includes them yet.
#include "platform/efi/efi.h"
#include "platform/efi/proto/device_path.h"
#include "platform/efi/proto/file.h"
#include "platform/efi/proto/graphics_output.h"
#include "platform/efi/proto/load_file2.h"
#include "platform/efi/proto/loaded_image.h"
#include "platform/efi/proto/pci_io.h"
#include "platform/efi/proto/rng.h"
#include "platform/efi/proto/simple_text.h"
#include "platform/efi/proto/tcg2.h"

// Nothing more to do here; the image build links nothing from this unit.
