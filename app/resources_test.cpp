// The program's resource script (orvane-updater.rc), compiled by the resource compiler and linked
// into this test program: the manifest must sit where the loader looks for it (type RT_MANIFEST, id 1)
// and ask for no elevation, and the icon must be there.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string resource(LPCWSTR type, WORD id) {
    const HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    const HGLOBAL loaded = ::LoadResource(nullptr, found);
    const void *bytes = loaded ? ::LockResource(loaded) : nullptr;
    return bytes ? std::string(static_cast<const char *>(bytes), ::SizeofResource(nullptr, found))
                 : std::string();
}

TEST(ProgramResources, ManifestAsksForNoElevationAndDeclaresVistaToTen) {
    // Type 24 is RT_MANIFEST, id 1 CREATEPROCESS_MANIFEST_RESOURCE_ID; type 14 is RT_GROUP_ICON.
    const std::string manifest = resource(MAKEINTRESOURCEW(24), 1);
    ASSERT_FALSE(manifest.empty()) << "no manifest of type RT_MANIFEST and id 1";
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
    const char *supported[] = {
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}", // Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", // 10
    };
    for (const char *id : supported)
        EXPECT_NE(manifest.find(std::string("supportedOS Id=\"") + id + "\""), std::string::npos) << id;
}

TEST(ProgramResources, IconIsPresent) {
    const std::string group = resource(MAKEINTRESOURCEW(14), 1);
    // GRPICONDIR: reserved 0, type 1 (icon), then the number of images.
    ASSERT_GE(group.size(), 6u);
    EXPECT_EQ(group[2], 1);
    EXPECT_GE(static_cast<unsigned char>(group[4]), 1);
}

} // namespace
