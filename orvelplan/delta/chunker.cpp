#include "orvelplan/delta/chunker.h"

#include <algorithm>

namespace orvelplan {

bool validChunkParams(const chunkParams& p) {
    return p.min >= kChunkFloor && p.min < p.avg && p.avg < p.max && p.max <= kChunkCeiling &&
           p.max <= std::uint64_t{p.min} * kChunkSpread;
}

// clang-format off
const std::array<std::uint64_t, 256> kGear{
    0xcf5abd2929ad8957, 0x1e1b582c1208e3b3, 0x6f4348a80fe27daf, 0xbe98376a7933ea47,
    0x794ffb197ccf320b, 0x5a05f7a0aff76152, 0x6ec82ffabbf2b76c, 0xa63117ba1ffd1fa0,
    0xdc776647ef304318, 0x119a51e164810ba6, 0x1f5df6d8344cd21c, 0xc7fe9522d4114c75,
    0x80e4d3c566f70229, 0x43f9de762b78e6ae, 0xb312d56fd119f86c, 0x80f3e770a768d3b9,
    0xcf32104f9a6b7cc3, 0xe233dc59ff56f0de, 0xee02b27f8d0d7f8a, 0x17ac3ae780bf62ee,
    0x31106a00ed78c012, 0xc89ed9bb0cda9dae, 0xf4a99ca62e4f52fe, 0xd9e5b43ee4d01ea4,
    0x9b6287efb96fdd60, 0x723a9948cf332251, 0xcbf0cafac548691c, 0x7be193eb4bb5e1c8,
    0x1f501f9a4dbc3517, 0x446d4910907473f8, 0xa327e39edf57c605, 0xa4a305a4d1d3ae55,
    0xd4ed0ed18f1c481f, 0x2ea7f216318d02d2, 0x7bcf69ced2bd8a20, 0x274d38e73875f84e,
    0xcca6603f54b1fe8d, 0x71bcebd6c616f194, 0x9877f1d9ddc662e4, 0x39373efe72d468f6,
    0xb1feb1b60027156d, 0x687e40c9e9aac2b1, 0x1033ac41949904d1, 0x40a4b75f58adaf98,
    0x57d47e2969654000, 0xa591ecd65501a70f, 0x1bb5e1ec933a9070, 0x3c16fad854424800,
    0xd75b05e8c8834106, 0x38edf2db7ccb6997, 0x5180776d5f415dae, 0xfe44e6c42a54d35d,
    0xd246bbff5b506200, 0x85885f045444eb44, 0x89d70581e2a5a0d7, 0x257344e3118f45c2,
    0xcd58f8a4b1ebfee0, 0x4422ec9f3ff73283, 0x9d3b9f7d4d565720, 0x6c88e23fcc33f74c,
    0x4b70210d26fd312f, 0x1839a41c559795f3, 0xa21eab886f723a9f, 0x7fb37a0bc0a5620b,
    0x45e6bf50e8480f63, 0x98be07524a5511cc, 0xcb938063550240e6, 0xa078d019d7aacd01,
    0x4c9e0a8d9eaef801, 0x906e0b1b947575da, 0x08c8b991cd4b314e, 0x528107d590abdb61,
    0x2ca01ee2ad830242, 0x5a16bc9c2fd3e5c7, 0x071813ac376583cb, 0x67d098fb363cda2c,
    0x52a7d2e4fc665abc, 0xd6e3b08e86a8a82c, 0xc6ae4433fb2d7ee2, 0xf41423272e9d85d0,
    0x03ca73bc66760b43, 0x178a40d92403b971, 0x6bfe4b4a19e01292, 0x4e552f04a7284200,
    0x472f7b53dc8fdc7d, 0xd20c5beee2b11e3c, 0x30b69c5c49f182c3, 0x7ced853ccbfffd2f,
    0xf881b97fae4b8ff1, 0xaba011aa520cd42c, 0xd9a94f327b59d4e5, 0x4b1d19e1bc947159,
    0xece94b19a90ba32c, 0xc86b940c281ebc99, 0xed016a3db26159bc, 0x968366835437276e,
    0xb023dee5c03ca3b1, 0x5337bcb2fd5ec170, 0x1e5aa182a42edf8d, 0x1469791d1743a5d1,
    0xeb52a93b54f1b215, 0x02f97c07e10604c9, 0xdb7bb6836a4ace12, 0x18d310bc5c819350,
    0x8b43de8856c3bb47, 0x7dd91c1644a8ee9d, 0x3ce06c2e15c2a1b4, 0xe2bc11965c21b006,
    0x745932fc14dc4c47, 0xda9238f0bf61d74c, 0x419455d21e4ea317, 0x27ac9538b6b43bf3,
    0x4e75532683900bcb, 0xe229ba8956c360a4, 0x91cb251f4084f95c, 0xd6e8a2d4aa08d081,
    0x7a03c9e981e39cd7, 0xa50f130902a478d2, 0x18d07e0c3caf604e, 0x3beda47db756ba85,
    0xe386b14338e512c4, 0x2583ccea2d69225a, 0xf35668471a054dfc, 0x6390485799e51133,
    0x755f7f3126824924, 0x353ddc81a78a0adf, 0xef05cd8166e521b7, 0x2d37e02c495ad98d,
    0xe27c5aee7f97e46d, 0xd7a1f9f3c86c6962, 0xa7378c6462cda806, 0x44f8ae2749a295f2,
    0xc9195c6483908111, 0x32ea525a9bc2f647, 0xcd82b83572a0f70c, 0xe0ccfa78a3d9104f,
    0x3bb63b0422b7b3fc, 0x3de264a1f37de5bd, 0x1978c273c2d0a627, 0x324f4d45f7ad4c1c,
    0xc89781b38a6d6f82, 0xd4834807b553ca68, 0x9f4da66a75bbb758, 0x1370462de94026ac,
    0x1c830ebddde63a7d, 0x58958291d8762957, 0xdae578dce7758a1c, 0x23c0a95a1b58075d,
    0xb7f8cd603a8e02fe, 0xb71af19caf02c85e, 0x347ffd6576cbbaca, 0xc9363c5e5e15312a,
    0x0ca6b5317c5922c3, 0x7bbd1d0f07eb3d7f, 0xaa209dea43de2639, 0x4a0384ee5e32bf01,
    0xc306afe1809fb880, 0xe235ea9d1b917a00, 0xce3e23344468fe67, 0x68a34c41358aedb9,
    0x8410679f7a2bd00f, 0xd1b7ee348d9ea6e2, 0x121951a305d58dfb, 0xe2956c1ad2bca857,
    0x1d90fab9c9a51918, 0x5261fe281a908ba9, 0xb00be005e4cde3a4, 0xdc144d47238f10f7,
    0x1bf3e3cc3e6d2ba7, 0x977ba7ca175eaa1e, 0x79b99e099aaf9218, 0x4bd7c283ccfd590d,
    0x8b2ed4289686c808, 0x3b48409c9bacc915, 0x6be7b12e301f2dc5, 0xb89f887b0f1309a4,
    0xbb8d451e7cadc195, 0x552141fa23eb1dd4, 0x2f63f80857a2da49, 0xe77b1543dd39debe,
    0xd129974f4374e0de, 0x35658c1d9d52e1e2, 0xe2b351addc2b069f, 0x16f490abfa4334e8,
    0xa13d577b9b33fce7, 0x821cbbba351d60fb, 0xb81cbc02b51e03eb, 0x1647113dd33ccb2e,
    0xe55eb3714c9a53b6, 0xd85d40c8eea67fc9, 0x9e4e5b3ccbee8926, 0xb2a1a2e2396ec88e,
    0x57e43dd5cb4ce964, 0xbb6aadb72a9b15e9, 0x05ef424b2467d120, 0x7b2cb06b2e1fa935,
    0x7c7a4d9f3314ba67, 0x77a701573a46e93e, 0x9a00e9994c8390b0, 0x2c87fdcf16f5e0db,
    0xb561fc5177c11d55, 0x6f39101fa3a414c0, 0xc303719a69fe9f86, 0x0a01a181f675a800,
    0x47c06e10f2e0f588, 0x5a351a95d20e3e81, 0xa292294c2f11d785, 0x6a0de6b7d1998aa3,
    0x496b4ec24cfc8e35, 0xe6ffbc0b2e2c90bc, 0x34d25a011fba7fb0, 0x2bca8a886422829d,
    0x7bf5be441166c199, 0x431bc5c44a9b11bd, 0xa1f3c022edf6b972, 0x4cd3938e7dfaa850,
    0x9d95137a6c980654, 0x276456c42f02f028, 0x9ca43bc45649022d, 0xe9ed9b2da5317ec1,
    0xb68fa22f20e24f0e, 0xabfd60d2abd14c59, 0x9eba1d0c91f80274, 0xa2ab234aef3d4ad3,
    0x7f85c71135eae531, 0xb4759498b4465fb0, 0xbb14f1795db4670a, 0xd1396ce4e2877c5f,
    0x17301fe4149ea153, 0x963118c0779a7d5d, 0x85d320956b74fbc1, 0x5c6423795808bf7a,
    0x4800b5641878911c, 0xccd9ad740c3b0b49, 0xca5f13ca56c7d22d, 0x1351bd2b48141b07,
    0xd9e98e3ec8b64487, 0x0a4d55066175cde0, 0xe11c8d80b8c502ad, 0x013adb58e3325c25,
    0x26cbb7425f882ae4, 0xcdc02c7b6d99a0fa, 0x45a923070a896ce8, 0xbbddc0e9a840c59b,
    0x0234a81ce9b26628, 0x0c9f05b495a57b8a, 0x4c67d8781b211545, 0xc095912a2ae55c63,
    0xf798d5ffaea879b9, 0x6dc823a076826db9, 0x682a54e37cfabf2d, 0xe8d55120a06cb1ce,
    0xe11c64214480aab5, 0x204cf4ad4300e3da, 0x9a1c0a5af1ec9db4, 0x062443d05b366f0c,
};
// clang-format on

std::size_t chunkLength(std::span<const std::uint8_t> data, const chunkParams& p) {
    const std::size_t n = data.size();
    if (n <= p.min) return n;
    const std::size_t end = std::min<std::size_t>(n, p.max);
    const std::size_t normal = std::min<std::size_t>(end, p.avg);
    // A cut after byte i when the hash of the bytes up to i (the last 64 of
    // them count) is below the threshold: 1 in 4 * avg before avg, 4 in avg
    // after it.
    const std::uint64_t rate = (std::uint64_t{1} << 62) / p.avg;
    const std::uint64_t hard = rate;
    const std::uint64_t easy = rate * 16;
    const std::uint8_t* b = data.data();
    std::uint64_t h = 0;
    std::size_t i = p.min;
    for (; i < normal; ++i) {
        h = (h << 1) + kGear[b[i]];
        if (h < hard) return i + 1;
    }
    for (; i < end; ++i) {
        h = (h << 1) + kGear[b[i]];
        if (h < easy) return i + 1;
    }
    return end;
}

}  // namespace orvelplan
