// Runs in a process of its own: the register image exactly as static initialisation leaves it.
#include "adc/adcDevice.h"
#include "adc/adcRegisterMap.h"

#include <gtest/gtest.h>

TEST(RegisterImageAtStart, IsZeroWithBitPositionsInOrder) {
    AdcDevice adc;
    EXPECT_EQ(adc.getRegister1Address(), 0);
    EXPECT_EQ(adc.getRegister1Value(), 0);
    for (const BitfieldRegister* r :
         {&adcRegisters.reg1, &adcRegisters.reg6, &adcRegisters.reg10}) {
        EXPECT_EQ(r->value, 0);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(r->bitPosition[k], k);
        }
    }
    EXPECT_EQ(adcRegisters.reg4Value, 0);
    EXPECT_EQ(adcRegisters.reg10Address, 0);
    static_assert(sizeof(AdcRegisterMap) == 11 + 3 * sizeof(BitfieldRegister),
                  "fourteen fields without gaps");
}
