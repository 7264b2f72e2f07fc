// The shared library as its callers see it: exactly the interface's names
// are exported, and a C program can open it and get a stream header.
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

#include "platform/testing/test_support.h"

namespace {

// Exported names built so far; the coding issues add their tables and
// functions here as they land.
const std::set<std::string> kExported = {
    "MP4EncGetCodecCapability", "MP4EncPreInit",           "MP4Enc_ExtraMemSize", "MP4EncInit",
    "MP4EncSetConf",            "MP4EncGetConf",           "MP4EncGenHeader",     "MP4EncRelease",
    "MP4Enc_Get_Codec_Counter", "MP4Enc_get_iova",         "MP4Enc_free_iova",    "MP4Enc_get_IOMMU_status",
    "MP4Enc_NeedAlign",         "OSAL_Log",
    "g_mcbpc_intra_tbl",        "g_mcbpc_inter_tbl",       "g_cbpy_tbl",          "g_dc_tbl_luma",
    "g_dc_tbl_chroma",          "g_mv_tbl",                "g_coeff_tbl0",        "g_coeff_tbl1",
    "g_coeff_tbl2",             "g_coeff_tbl3",            "g_coeff_tbl4",        "g_coeff_tbl5",
    "g_coeff_tbl6",             "g_coeff_tbl7",            "g_coeff_tbl8",        "g_coeff_tbl9",
    "g_coeff_tbl10",            "g_intra_max_level",       "g_inter_max_level",   "g_intra_max_run",
    "g_inter_max_run",          "g_standard_zigzag",       "MP4EncStrmEncode",    "GetMinOfThree",
    "GetMaxofThree",            "s_rc_ptr",                "s_rc_data_ptr",
};

TEST(EncExports, OnlyTheInterfaceIsExported) {
  const auto names = testing_support::exported_symbols(ENCODER_LIBRARY);
  EXPECT_EQ(names, kExported);
  for (const auto& n : names) EXPECT_NE(n.rfind("_Z", 0), 0u) << "C++ name " << n;
}

TEST(EncExports, ACProgramOpensTheLibraryAndGetsTheHeader) {
  std::string out;
  EXPECT_EQ(testing_support::run({DLOPEN_CLIENT, ENCODER_LIBRARY}, {}, &out), 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

}  // namespace
