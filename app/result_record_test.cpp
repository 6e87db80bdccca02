/*
 * Pins the serialised record byte for byte, so a change in member order, indentation or escaping
 * fails here.
 */
#include "app/result_record.h"

#include "tests/support/printers.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(ResultRecord, ExactBytes) {
    EXPECT_EQ(resultRecordBytes(true, {}), QByteArray("{\n"
                                                      "    \"message\": \"\",\n"
                                                      "    \"success\": true\n"
                                                      "}\n"));
    // Non-ASCII text stays UTF-8; quotation mark, backslash and control characters are escaped.
    const QString message = QStringLiteral("无法保存文件：C:\\Apps\\\"x\"\n\n备份和恢复记录：\t\x01");
    // The literal escapes once more than the file does: one backslash in the message is two in the
    // file and four here.
    EXPECT_EQ(
        resultRecordBytes(false, message),
        QByteArray(
            "{\n"
            "    \"message\": \"无法保存文件：C:\\\\Apps\\\\\\\"x\\\"\\n\\n备份和恢复记录：\\t\\u0001\",\n"
            "    \"success\": false\n"
            "}\n"));
}

} // namespace
} // namespace updater
