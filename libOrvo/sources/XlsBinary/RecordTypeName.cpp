/*
 * Turns the numeric type of a BIFF record into a short readable name. One constant table pairs
 * types with names, and a lookup walks it from the top and copies the first match into the
 * caller's buffer. No state is kept between calls.
 */
#include "RecordTypeName.h"

#include <cstdio>

namespace {

struct NamedType {
  uint16_t type;
  const char* name;
};

// The lookup compares entry by entry, so the ascending order is for the reader and not a
// condition; if a type stood here twice, the earlier entry would win.
const NamedType kNames[] = {
    {0x0006, "Formula"},        {0x000A, "EOF"},          {0x000C, "CalcCount"},
    {0x000D, "CalcMode"},       {0x000E, "CalcPrecision"}, {0x000F, "CalcRefMode"},
    {0x0010, "CalcDelta"},      {0x0011, "CalcIter"},     {0x0012, "Protect"},
    {0x0013, "Password"},       {0x0014, "Header"},       {0x0015, "Footer"},
    {0x0019, "WinProtect"},     {0x001D, "Selection"},    {0x0022, "Date1904"},
    {0x002A, "PrintRowCol"},    {0x002B, "PrintGrid"},    {0x0031, "Font"},
    {0x003D, "Window1"},        {0x0040, "Backup"},       {0x0042, "CodePage"},
    {0x004D, "Pls"},            {0x0055, "DefColWidth"},  {0x005C, "WriteAccess"},
    {0x005F, "CalcSaveRecalc"}, {0x007D, "ColInfo"},      {0x0080, "Guts"},
    {0x0081, "WsBool"},         {0x0082, "GridSet"},      {0x0083, "HCenter"},
    {0x0084, "VCenter"},        {0x0085, "BoundSheet8"},  {0x008C, "Country"},
    {0x008D, "HideObj"},        {0x009C, "BuiltInFnGroupCount"}, {0x00A1, "Setup"},
    {0x00BD, "MulRk"},          {0x00BE, "MulBlank"},     {0x00C1, "Mms"},
    {0x00D3, "ObProj"},         {0x00D7, "DBCell"},       {0x00DA, "BookBool"},
    {0x00E0, "XF"},             {0x00E1, "InterfaceHdr"}, {0x00E2, "InterfaceEnd"},
    {0x00EF, "PhoneticInfo"},   {0x00FC, "SST"},          {0x00FD, "LabelSst"},
    {0x00FF, "ExtSST"},         {0x0100, "SXVDEx"},       {0x013D, "RRTabId"},
    {0x0160, "UsesELFs"},       {0x0161, "DSF"},          {0x01AF, "Prot4Rev"},
    {0x01B7, "RefreshAll"},     {0x01BA, "CodeName"},     {0x01BC, "Prot4RevPass"},
    {0x01C0, "Excel9File"},     {0x01C1, "RecalcId"},     {0x0200, "Dimensions"},
    {0x0201, "Blank"},          {0x0203, "Number"},       {0x0208, "Row"},
    {0x020B, "Index"},          {0x0225, "DefaultRowHeight"}, {0x023E, "Window2"},
    {0x027E, "RK"},             {0x0293, "Style"},        {0x041E, "Format"},
    {0x0809, "BOF"},            {0x0863, "BookExt"},
};

}  // namespace

// The buffer must hold at least RecordTypeNameSize bytes, since that is the limit given to
// snprintf; a null buffer is ignored. For example, 0x00FD gives "LabelSst".
void RecordTypeName(uint16_t recordType, char* name) {
  if (!name) return;
  // Emptied before the search, so that a type without an entry leaves an empty string instead of
  // old contents.
  name[0] = 0;
  for (const NamedType& n : kNames) {
    if (n.type == recordType) {
      snprintf(name, RecordTypeNameSize, "%s", n.name);
      return;
    }
  }
}
