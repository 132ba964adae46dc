// Stopping PCI bus mastering against the fake firmware's PCI functions:
// who is disconnected, which bridges lose bus-master enable, the messages,
// and every firmware call failing in turn.
#include "efi_stub/providers/pci.h"

#include "efi_stub/tests/firmware_test.h"

namespace {

constexpr uint16_t CMD_ON = 0x0007;  // I/O, memory and bus master enabled
constexpr uint16_t CMD_OFF = 0x0003;

const std::string LOCATE_ERROR = "ERROR: Failed to locate PCI I/O handles'\n";
const std::string ALLOCATE_ERROR = "ERROR: Failed to allocate memory for 'pci_handle'\n";
const std::string WRITE_ERROR = "ERROR: Failed to disable PCI busmastering\n";

class pci_test : public firmware_test {
 protected:
  std::vector<EFI_HANDLE> disconnected(const fake_firmware &f) const
  {
    std::vector<EFI_HANDLE> out;
    for (const fake_call &c : f.calls_of(fake_service::DisconnectController)) {
      EXPECT_EQ(c.arg[1], 0u);  // every driver
      EXPECT_EQ(c.arg[2], 0u);  // and every child
      out.push_back((EFI_HANDLE)(uintptr_t)c.arg[0]);
    }
    return out;
  }
};

TEST_F(pci_test, NoPciFunctionsIsSilent)
{
  disable_pci_bus_mastering();
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_EQ(fw.count(fake_service::AllocatePool), 0u);
  EXPECT_EQ(fw.count(fake_service::LocateHandle), 1u);
}

TEST_F(pci_test, DisplayBehindABridgeStaysConnectedAndTheBridgeStops)
{
  auto &bridge = fw.add_pci_function(0, 1, PCI_CLASS_BRIDGE_PCI, CMD_ON);
  auto &vga = fw.add_pci_function(1, 0, PCI_CLASS_DISPLAY_VGA, CMD_ON);
  disable_pci_bus_mastering();
  EXPECT_TRUE(disconnected(fw).empty());  // the bridge is on bus 0, the display is VGA
  EXPECT_EQ(bridge.config16(PCI_COMMAND_OFFSET), CMD_OFF);
  EXPECT_EQ(vga.config16(PCI_COMMAND_OFFSET), CMD_ON);
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(fw.console_text(), "");
  // Every access is one 16-bit item.
  for (fake_service s : {fake_service::PciRead, fake_service::PciWrite})
    for (const fake_call &c : fw.calls_of(s)) {
      EXPECT_EQ(c.arg[1], (uint64_t)EfiPciIoWidthUint16);
      EXPECT_EQ(c.arg[3], 1u);
    }
}

TEST_F(pci_test, OtherDisplayControllerBeyondBus0IsDisconnected)
{
  auto &display = fw.add_pci_function(1, 0, 0x0380, CMD_ON);
  disable_pci_bus_mastering();
  EXPECT_EQ(disconnected(fw), std::vector<EFI_HANDLE>{display.handle});
  EXPECT_EQ(display.config16(PCI_COMMAND_OFFSET), CMD_ON);  // not a bridge: not written
}

TEST_F(pci_test, BridgeWithBusMasterAlreadyClearIsNotWritten)
{
  auto &bridge = fw.add_pci_function(0, 1, PCI_CLASS_BRIDGE_PCI, CMD_OFF);
  disable_pci_bus_mastering();
  EXPECT_EQ(fw.count(fake_service::PciWrite), 0u);
  EXPECT_EQ(bridge.config16(PCI_COMMAND_OFFSET), CMD_OFF);
}

TEST_F(pci_test, DeviceOnBus0IsLeftAlone)
{
  auto &nic = fw.add_pci_function(0, 2, 0x0200, CMD_ON);
  disable_pci_bus_mastering();
  EXPECT_TRUE(disconnected(fw).empty());
  EXPECT_EQ(fw.count(fake_service::PciWrite), 0u);
  EXPECT_EQ(nic.config16(PCI_COMMAND_OFFSET), CMD_ON);
}

TEST_F(pci_test, BridgeBeyondBus0IsDisconnectedAndStopped)
{
  auto &bridge = fw.add_pci_function(2, 0, PCI_CLASS_BRIDGE_PCI, 0xfff7);
  disable_pci_bus_mastering();
  EXPECT_EQ(disconnected(fw), std::vector<EFI_HANDLE>{bridge.handle});
  EXPECT_EQ(bridge.config16(PCI_COMMAND_OFFSET), 0xfff3);  // only bit 2 cleared
}

TEST_F(pci_test, HandleWithoutTheProtocolInterfaceIsSkipped)
{
  EFI_HANDLE bare = fw.add_handle();
  fw.add_protocol(bare, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
  auto &bridge = fw.add_pci_function(2, 0, PCI_CLASS_BRIDGE_PCI, CMD_ON);
  disable_pci_bus_mastering();
  EXPECT_EQ(disconnected(fw), std::vector<EFI_HANDLE>{bridge.handle});
  EXPECT_EQ(bridge.config16(PCI_COMMAND_OFFSET), CMD_OFF);
}

// Every firmware call failing in turn on one machine: a bridge on bus 0
// (written), a VGA display and a network card on bus 1, and a bridge on bus
// 2 (disconnected and written).
struct failure_row {
  const char *name;
  fake_service service;
  uint32_t nth;
  EFI_STATUS status;
  std::string console;
  std::vector<int> disconnected;   // functions, by index
  std::vector<uint16_t> commands;  // of the four functions, at the end
  size_t pool_blocks;
};

const uint16_t W = CMD_OFF;  // written
const uint16_t K = CMD_ON;   // kept

// Calls in order: HandleProtocol 1-4 (first pass), 5-8 (second pass);
// GetLocation 1-4; Pci.Read: first pass the class words of functions 1, 2,
// 3 (function 0 is on bus 0), then the second pass class word 0, command 0,
// class words 1, 2, 3 and command 3; Pci.Write 1 (function 0) and 2
// (function 3).
const failure_row FAILURES[] = {
    {"none", fake_service::Count, 0, 0, "", {2, 3}, {W, K, K, W}, 0},
    {"LocateHandle size query",
     fake_service::LocateHandle,
     1,
     EFI_DEVICE_ERROR,
     LOCATE_ERROR,
     {},
     {K, K, K, K},
     0},
    {"LocateHandle size query: none",
     fake_service::LocateHandle,
     1,
     EFI_NOT_FOUND,
     "",
     {},
     {K, K, K, K},
     0},
    {"LocateHandle size query: success",
     fake_service::LocateHandle,
     1,
     EFI_SUCCESS,
     "",
     {},
     {K, K, K, K},
     0},
    {"AllocatePool",
     fake_service::AllocatePool,
     1,
     EFI_OUT_OF_RESOURCES,
     ALLOCATE_ERROR,
     {},
     {K, K, K, K},
     0},
    {"LocateHandle into the buffer",
     fake_service::LocateHandle,
     2,
     EFI_DEVICE_ERROR,
     LOCATE_ERROR,
     {},
     {K, K, K, K},
     0},
    {"HandleProtocol, first pass",
     fake_service::HandleProtocol,
     4,
     EFI_UNSUPPORTED,
     "",
     {2},
     {W, K, K, W},
     0},
    {"HandleProtocol, second pass",
     fake_service::HandleProtocol,
     5,
     EFI_UNSUPPORTED,
     "",
     {2, 3},
     {K, K, K, W},
     0},
    {"GetLocation", fake_service::PciGetLocation, 3, EFI_DEVICE_ERROR, "", {3}, {W, K, K, W}, 0},
    {"class word, first pass",
     fake_service::PciRead,
     3,
     EFI_DEVICE_ERROR,
     "",
     {2},
     {W, K, K, W},
     0},
    {"class word, second pass",
     fake_service::PciRead,
     4,
     EFI_DEVICE_ERROR,
     "",
     {2, 3},
     {K, K, K, W},
     0},
    {"command register", fake_service::PciRead, 9, EFI_DEVICE_ERROR, "", {2, 3}, {W, K, K, K}, 0},
    {"command write goes on with the next bridge",
     fake_service::PciWrite,
     1,
     EFI_DEVICE_ERROR,
     WRITE_ERROR,
     {2, 3},
     {K, K, K, W},
     0},
    {"DisconnectController is not examined",
     fake_service::DisconnectController,
     1,
     EFI_DEVICE_ERROR,
     "",
     {2, 3},
     {W, K, K, W},
     0},
    {"FreePool", fake_service::FreePool, 1, EFI_INVALID_PARAMETER, "", {2, 3}, {W, K, K, W}, 1},
};

TEST_F(pci_test, EachFirmwareCallFailing)
{
  for (const failure_row &row : FAILURES) {
    SCOPED_TRACE(row.name);
    fake_firmware f;
    f.install();
    std::vector<fake_firmware::pci_function *> fn = {
        &f.add_pci_function(0, 1, PCI_CLASS_BRIDGE_PCI, CMD_ON),
        &f.add_pci_function(1, 0, PCI_CLASS_DISPLAY_VGA, CMD_ON),
        &f.add_pci_function(1, 1, 0x0200, CMD_ON),
        &f.add_pci_function(2, 0, PCI_CLASS_BRIDGE_PCI, CMD_ON),
    };
    if (row.service != fake_service::Count)
      f.fail_on(row.service, row.nth, row.status);

    disable_pci_bus_mastering();

    std::vector<EFI_HANDLE> want;
    for (int i : row.disconnected)
      want.push_back(fn[i]->handle);
    EXPECT_EQ(disconnected(f), want);
    std::vector<uint16_t> commands;
    for (auto *p : fn)
      commands.push_back(p->config16(PCI_COMMAND_OFFSET));
    EXPECT_EQ(commands, row.commands);
    EXPECT_EQ(f.console_text(), row.console.empty() ? "" : logged(row.console));
    // The handle buffer is given back on every path after it was allocated.
    uint32_t allocated = 0;
    for (const fake_call &c : f.calls_of(fake_service::AllocatePool))
      allocated += c.status == EFI_SUCCESS;
    EXPECT_EQ(f.count(fake_service::FreePool), allocated);
    EXPECT_EQ(f.pool.size(), row.pool_blocks);
    fw.install();
  }
}

}  // namespace
