// A client of the tables for the tests: records every table it is handed and answers
// with the disposition it is told; a table-own answer other than the default is set
// on the table before the client answers.
#pragma once
#include <cstdint>
#include <vector>

#include "host/table_service.h"
#include "minihost/minihost.h"

namespace tabletest {

struct RecordingClient {
    uint32_t answer = TABLE_DISP_DEFAULT;
    uint32_t tableAnswer = TABLE_DISP_DEFAULT;
    std::vector<Table*> delivered;
};

// The client's deliverTable; the host context is the RecordingClient.
inline uint32_t recordDelivery(void* context, Table* table, Journal*)
{
    auto* client = static_cast<RecordingClient*>(context);
    client->delivered.push_back(table);
    if (client->tableAnswer != TABLE_DISP_DEFAULT) mh::setTableDisposition(table, client->tableAnswer);
    return client->answer;
}

}  // namespace tabletest
