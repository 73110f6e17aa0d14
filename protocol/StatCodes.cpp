/*
 * Turns a status code into display text by searching a fixed table of names.
 */
#include "protocol/StatCodes.h"

namespace halvex {

QString StatCodeName(unsigned code)
{
    struct Named {
        unsigned code;
        const char* name;
    };
    static constexpr Named kNames[] = {
        {0, "SS.Opt"},    {2, "SS.Size"},   {3, "SS.Reset"},  {4, "SS.WTrk"},   {5, "SS.Pos"},
        {6, "SS.EOF"},    {10, "SS.Frz"},   {11, "SS.SPT"},   {12, "SS.SQD"},   {13, "SS.DCmd"},
        {14, "SS.DevNm"}, {15, "SS.FD"},    {16, "SS.Ticks"}, {17, "SS.Lock"},  {18, "SS.VarSect"},
        {19, "SS.Eject"}, {20, "SS.BlkRd"}, {21, "SS.BlkWr"}, {22, "SS.Reten"}, {23, "SS.WFM"},
        {24, "SS.RFM"},   {27, "SS.Relea"}, {28, "SS.Attr"},  {30, "SS.RsBit"}, {32, "SS.FDInf"},
        {38, "SS.DSize"},
    };
    // The codes have gaps, so entries are matched by value, not indexed: code 10 sits in the
    // seventh entry.
    for (const auto& n : kNames)
        if (n.code == code)
            return QString::fromLatin1(n.name);
    // A code without an entry still gets a text: 1 gives "1".
    return QString::number(code);
}

} // namespace halvex
