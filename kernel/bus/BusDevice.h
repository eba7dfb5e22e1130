// The bus device: the FDO on the root-enumerated device "Root\MEMD", its PnP, power and shutdown.
#pragma once

#include "BusState.h"

NTSTATUS BusAddDevice(PDEVICE_OBJECT PhysicalDevice);
NTSTATUS BusPnp(BusRecord* Bus, PIRP Irp);
NTSTATUS BusPower(BusRecord* Bus, PIRP Irp);
NTSTATUS BusPassDown(BusRecord* Bus, PIRP Irp);
NTSTATUS BusShutdown(BusRecord* Bus, PIRP Irp);
