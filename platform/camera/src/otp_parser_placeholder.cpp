// The OTP parser library is a needed library of the sensor manager that it
// never calls; on the host it is empty.
