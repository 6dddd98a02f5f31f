/*
 * Turns reads and writes on a property proxy into calls on the object that holds the value.
 * CVBAProperty keeps a holder pointer, a flag and a name; reading it as text calls GetProperty and
 * assigning to it calls SetProperty. CCellValue adds a number route through the Double pair. No
 * value is kept here, so the holder must outlive its proxies.
 */
#include "CVBAProperty.h"

#include <cstring>

#include "VelkorLog.h"

void CPropertiesGetSetInterface::SetPropertyDouble(const char*, double) { VELKOR_ASSERT_FAILED("0"); }

// Reached by holders that do not override it, such as CWorkbook.
double CPropertiesGetSetInterface::GetPropertyDouble(const char*)
{
    VELKOR_ASSERT_FAILED("0");
    return 0.0;
}

CVBAProperty::CVBAProperty() : cpInterface(nullptr), aiEncFlag(0) { ciszName[0] = 0; }

CVBAProperty::CVBAProperty(CPropertiesGetSetInterface* apInterface, int aiFlag, const char* name) : CVBAProperty()
{
    Create(apInterface, aiFlag, name);
}

CVBAProperty::CVBAProperty(const CVBAProperty& other) : cpInterface(other.cpInterface), aiEncFlag(other.aiEncFlag)
{
    memcpy(ciszName, other.ciszName, sizeof(ciszName));
}

CVBAProperty::~CVBAProperty() {}

void CVBAProperty::Create(CPropertiesGetSetInterface* apInterface, int aiFlag, const char* name)
{
    cpInterface = apInterface;
    aiEncFlag = aiFlag;
    ciszName[0] = 0;
    if (name) {
        // ciszName has 64 bytes: strncpy copies at most 63 and adds no terminator to a name of 63
        // or more, so the last byte is set by hand.
        strncpy(ciszName, name, sizeof(ciszName) - 1);
        ciszName[sizeof(ciszName) - 1] = 0;
    }
}

CVBAProperty::operator const char*()
{
    VELKOR_ASSERT(cpInterface);
    if (!cpInterface) return "";
    return cpInterface->GetProperty(ciszName, aiEncFlag);
}

CVBAProperty& CVBAProperty::operator=(CVBAProperty& other)
{
    if (&other == this) return *this;
    const char* lpValue = other;  // virtual read of the source
    return operator=(lpValue);
}

CVBAProperty& CVBAProperty::operator=(const char* value)
{
    VELKOR_ASSERT(cpInterface);
    if (cpInterface) cpInterface->SetProperty(ciszName, value, aiEncFlag);
    return *this;
}

CCellValue::CCellValue(CPropertiesGetSetInterface* apInterface, int aiFlag)
    : CVBAProperty(apInterface, aiFlag, "ValueString")
{
}

CCellValue::operator double()
{
    VELKOR_ASSERT(cpInterface);
    if (!cpInterface) return 0.0;
    return cpInterface->GetPropertyDouble("ValueDouble");
}

CCellValue& CCellValue::operator=(double value)
{
    VELKOR_ASSERT(cpInterface);
    if (cpInterface) cpInterface->SetPropertyDouble("ValueDouble", value);
    return *this;
}

CCellValue& CCellValue::operator=(CCellValue& other)
{
    // The value is copied as text, also when it is a number.
    CVBAProperty::operator=(static_cast<CVBAProperty&>(other));
    return *this;
}
