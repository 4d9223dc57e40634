// Clearing the upgrade reason that keeps package services stopped.
#pragma once

// Removes "osprey-upgrade" from the run-time "custom" list of every package
// service. Failures are logged; the remaining services are still handled.
void UPDTResetServiceReason();
