// The embedded path policy: the top-level files and folders that make up the
// game. Deployment data of the game release; the engine decodes it once
// (paths.cpp). Lines end in CR LF like the file the release ships.
//
// unicode_paths hold media names written under a Korean (CP949) system: each
// byte of the CP949 name is stored as the Latin-1 character of that value, so
// the bytes 0x80-0x9F appear as C1 control characters.
#include "orvelplan/store/paths.h"

namespace orvelplan {

namespace {

constexpr char kDocument[] =
    "{\r\n"
    "  \"schema\": 1,\r\n"
    "  \"root_files\": [\r\n"
    "    \"d3dx9_31.dll\",\r\n"
    "    \"dbghelp.dll\",\r\n"
    "    \"eula.txt\",\r\n"
    "    \"kzv.dll\",\r\n"
    "    \"kzvfont.dll\",\r\n"
    "    \"leeme_parche.txt\",\r\n"
    "    \"msvcp71.dll\",\r\n"
    "    \"msvcr71.dll\",\r\n"
    "    \"ogg.dll\",\r\n"
    "    \"orvel.ini\",\r\n"
    "    \"qxmods.dll\",\r\n"
    "    \"qxnet.dll\",\r\n"
    "    \"qxsound.dll\",\r\n"
    "    \"splash.bmp\",\r\n"
    "    \"spoldrv.exe\",\r\n"
    "    \"version.dat\",\r\n"
    "    \"vexd.xoe\",\r\n"
    "    \"vorbis.dll\",\r\n"
    "    \"vorbisfile.dll\",\r\n"
    "    \"vuro.cur\",\r\n"
    "    \"vuro.exe\",\r\n"
    "    \"vuro.ico\",\r\n"
    "    \"vuro000.pak\",\r\n"
    "    \"vuro001.pak\",\r\n"
    "    \"vuro002.pak\",\r\n"
    "    \"vuro003.pak\",\r\n"
    "    \"vuro_help.chm\",\r\n"
    "    \"vurobugs.exe\",\r\n"
    "    \"vurocfg.exe\",\r\n"
    "    \"vurodata.idx\",\r\n"
    "    \"vurogame.exe\",\r\n"
    "    \"vuromaps.pak\",\r\n"
    "    \"vurosound.pak\",\r\n"
    "    \"x3daudio1_1.dll\",\r\n"
    "    \"xactengine2_4.dll\",\r\n"
    "    \"xinput1_3.dll\",\r\n"
    "    \"zlib1.dll\"\r\n"
    "  ],\r\n"
    "  \"retired_root_files\": [\r\n"
    "    \"Sarovinta.exe\",\r\n"
    "    \"Sarovinta.ico\"\r\n"
    "  ],\r\n"
    "  \"retired_through_sequence\": 26,\r\n"
    "  \"directories\": [\r\n"
    "    \"data\",\r\n"
    "    \"movie\",\r\n"
    "    \"music\",\r\n"
    "    \"quorin\",\r\n"
    "    \"ui\"\r\n"
    "  ],\r\n"
    "  \"unicode_paths\": [\r\n"
    // CP949 titles: login, village, battle, dungeon, snowfield; ending, "Ttombang gakha".
    "    \"music/\xC2\xB7\xC3\x8E\xC2\xB1\xC3\x97\xC3\x80\xC3\x8E.ogg\",\r\n"
    "    \"music/\xC2\xB8\xC2\xB6\xC3\x80\xC2\xBB.ogg\",\r\n"
    "    \"music/\xC3\x80\xC3\xBC\xC3\x85\xC3\xB5.ogg\",\r\n"
    "    \"music/\xC2\xB4\xC3\xB8\xC3\x80\xC3\xBC.ogg\",\r\n"
    "    \"music/\xC2\xBC\xC2\xB3\xC2\xBF\xC3\xB8.ogg\",\r\n"
    "    \"movie/\xC2\xBF\xC2\xA3\xC2\xB5\xC3\xB9.wmv\",\r\n"
    // The "c" stands apart so that it does not extend the \x8C escape.
    "    \"movie/\xC2\x8C"
    "c\xC2\xB9\xC3\xA6\xC2\xB0\xC2\xA2\xC3\x87\xC3\x8F.wmv\"\r\n"
    "  ]\r\n"
    "}\r\n";

}  // namespace

std::string_view embeddedPathPolicy() {
    return {kDocument, sizeof kDocument - 1};
}

}  // namespace orvelplan
