// The models the service can drive, by chip product id. Each model driver
// adds its line here when it is built; a chip without a line is answered
// like an unknown chip.
#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_model_driver.h"
#include "fingerprint/service/fp_sensor_ops.h"

const sensor_model_fill sensor_model_fills[] = {
    {FP_PRODUCT_ID_BRINE, init_sensorbrine},
    {FP_PRODUCT_ID_WISP, init_sensorwisp},
    {FP_PRODUCT_ID_SORREL, init_sensorsorrel},
    {FP_PRODUCT_ID_TANSY, init_sensorsorrel},
    {FP_PRODUCT_ID_QUILL, init_sensorquill},
    {0, nullptr},
};
