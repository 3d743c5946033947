// The dotted IPv4 text from an address in network or host byte order.
#include "foundation/ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

TEST(Ipv4, FormatsBothByteOrders) {
  EXPECT_EQ(FormatIpv4(htonl(0x7F000001)), "127.0.0.1");
  EXPECT_EQ(Ipv4Text(0xC0A80A01), "192.168.10.1");
  EXPECT_EQ(Ipv4Text(0), "0.0.0.0");
}

}  // namespace
