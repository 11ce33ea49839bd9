// Access to the System V message queues that carry printer_msg records.
#pragma once

#include "dralix_msg.h"

int receive(int key, printer_msg* message, int size);
int send(int queue_id, printer_msg* message, int size);
int remove_queue(int key);
