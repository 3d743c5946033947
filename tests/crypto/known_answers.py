#!/usr/bin/env python3
"""Expected bytes for the cipher and packet known-answer tests.

A second implementation, written from the published description of IDEA
(Lai and Massey) and of the packet format, sharing no code with the server:
the block function and key schedule below, hashlib's MD5 and Python's zlib.
Its block function is first checked against the published IDEA vectors
(Handbook of Applied Cryptography, table 7.12; NESSIE IDEA set 1 vector 0
and set 3 vector 0), then it writes tests/crypto/known_answers.h.
Run: python3 tests/crypto/known_answers.py > tests/crypto/known_answers.h
     clang-format -i tests/crypto/known_answers.h
"""
import hashlib
import struct
import zlib

MASK16 = 0xFFFF


def mul(a, b):
    """Multiplication modulo 65537, 0 standing for 65536."""
    return ((a or 0x10000) * (b or 0x10000) % 0x10001) & MASK16


def subkeys(key, rounds):
    """6 per round and 4 for the output transformation; the 128-bit key
    rotated left by 25 bits after every 8 subkeys."""
    k = int.from_bytes(key, 'big')
    z = []
    while len(z) < 6 * rounds + 4:
        z += [(k >> (112 - 16 * i)) & MASK16 for i in range(8)]
        k = ((k << 25) | (k >> 103)) & ((1 << 128) - 1)
    return z[:6 * rounds + 4]


def encrypt_block(key, block, rounds):
    z = subkeys(key, rounds)
    x1, x2, x3, x4 = struct.unpack('>4H', block)
    for r in range(rounds):
        s = z[6 * r:6 * r + 6]
        a, b = mul(x1, s[0]), (x2 + s[1]) & MASK16
        c, d = (x3 + s[2]) & MASK16, mul(x4, s[3])
        e = mul(a ^ c, s[4])
        f = mul(((b ^ d) + e) & MASK16, s[5])
        e = (e + f) & MASK16
        x1, x2, x3, x4 = a ^ f, c ^ f, b ^ e, d ^ e
    s = z[6 * rounds:]
    return struct.pack('>4H', mul(x1, s[0]), (x3 + s[1]) & MASK16, (x2 + s[2]) & MASK16, mul(x4, s[3]))


def encipher(key, data):
    """The packet cipher: whitening with 0x8B, then CFB-64 from a zero
    register over the 4-round block function, one byte at a time."""
    out = bytearray()
    register = bytes(8)
    for i, byte in enumerate(data):
        if i % 8 == 0:
            stream = encrypt_block(key, register, 4)
        out.append(byte ^ 0x8B ^ stream[i % 8])
        if i % 8 == 7:
            register = bytes(out[i - 7:i + 1])
    return bytes(out)


def packet(key, flags, part_mode, cmd, param, body, compressed_body=None):
    payload = body
    if compressed_body is not None:
        payload = struct.pack('<i', len(body)) + compressed_body
    length = len(payload) + (16 if flags & 1 else 0)
    head = struct.pack('<iBBHi', length, flags, part_mode, cmd, param)
    if flags & 1:
        payload = encipher(key, payload + hashlib.md5(head + payload).digest())
    return head + payload


HANDBOOK_KEY = bytes.fromhex('00010002000300040005000600070008')


def check_published():
    hac_key = HANDBOOK_KEY
    hac_plain = bytes.fromhex('0000000100020003')
    assert encrypt_block(hac_key, hac_plain, 8).hex() == '11fbed2b01986de5'
    assert encrypt_block(bytes.fromhex('80' + '00' * 15), bytes(8), 8).hex() == 'b1f5f7f87901370f'
    assert encrypt_block(bytes(16), bytes(8), 8).hex() == '0001000100000000'
    # The handbook's table lists the state after round 4 as 57df ac58 c65b
    # ba4d and the next subkeys as 2800 3000 3800 4000; the output
    # transformation on them is the 4-round ciphertext.
    assert encrypt_block(hac_key, hac_plain, 4).hex() == 'ca46f65be458116d'


def c_array(name, data):
    rows = ['    ' + ', '.join('0x%02x' % b for b in data[i:i + 12]) + ',' for i in range(0, len(data), 12)]
    return 'inline constexpr uint8_t %s[%d] = {\n%s\n};\n' % (name, len(data), '\n'.join(rows))


HEADER = """// Known answers for the packet cipher and the packet format, written by
// tests/crypto/known_answers.py (python3 tests/crypto/known_answers.py >
// tests/crypto/known_answers.h, then clang-format): a second implementation
// of IDEA, the cipher feedback and the packet layout that shares no code with
// the server, checked against the published IDEA vectors before it writes
// anything. Never regenerate these from the server's own code: a fault
// shared by the server and the client library would then pass.
#pragma once
#include <cstdint>

namespace known_answers {
"""


def main():
    check_published()
    out = [HEADER]
    out.append('// Plain byte i of the stream vectors.\n'
               'constexpr uint8_t StreamPlainByte(int i) { return uint8_t(i * 73 + 19); }\n')
    plain = bytes((i * 73 + 19) & 0xFF for i in range(405))
    out.append('// The stream vectors enciphered (0x8B, then CFB-64 from a zero register) with\n'
               '// the handbook key 0001 0002 ... 0008 and with the all-zero key, whose\n'
               '// multiplication subkeys all stand for 65536. 405 bytes: 50 blocks (32 and\n'
               '// 16 side by side, then 2) and a 5-byte tail.')
    out.append(c_array('kStreamHandbookKey', encipher(HANDBOOK_KEY, plain)))
    out.append(c_array('kStreamZeroKey', encipher(bytes(16), plain)))
    key = hashlib.md5(b'ABCDEFGHIJ').digest()
    out.append('// The connection key a challenge of "ABCDEFGHIJ" gives: its MD5 digest.')
    out.append(c_array('kPacketKey', key))
    body = b'Known answer: 37 bytes of plain body.'
    out.append('// BuildPacket(enciphered, part mode 0, cmd 712, param -5) of this body: the\n'
               '// header with nMsgLen 37 + 16, then body and MD5(header, body) enciphered.')
    out.append('inline constexpr char kPacketBody[] = "%s";' % body.decode())
    out.append(c_array('kEncipheredPacket', packet(key, 1, 0, 712, -5, body)))
    out.append('// An empty body enciphered (cmd 11, param 0): nMsgLen 16, the digest alone.')
    out.append(c_array('kEmptyEncipheredPacket', packet(key, 1, 0, 11, 0, b'')))
    text = b''.join(b'tile %03d of the known-answer body; ' % i for i in range(10))
    out.append('// A compressed and enciphered packet (cmd 711, param 7) whose plain body is\n'
               '// kCompressedPlain repeated for i = 0..9 with i in place of %%03d: 4-byte\n'
               '// plain length %d, zlib stream at the default level, digest, all enciphered.' % len(text))
    out.append('inline constexpr char kCompressedPlain[] = "tile %03d of the known-answer body; ";')
    out.append('inline constexpr int kCompressedRepeats = 10;')
    out.append(c_array('kCompressedPacket', packet(key, 3, 0, 711, 7, text, zlib.compress(text))))
    out.append('}  // namespace known_answers')
    print('\n'.join(out))


if __name__ == '__main__':
    main()
