// Encode and decode speed of transactions in UBJSON and JSON, beside nlohmann-json's UBJSON
// over an equivalent document (the same values as arrays of fields) as the reference. The
// run ends with the throughput ratios of our UBJSON to the reference.
#include "transaction/transaction.h"

#include "common/api/api_camera_data.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QtCore/QCoreApplication>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace ec2;

namespace {

using Camera = ApiCameraData;

Camera makeCamera(int i)
{
    Camera camera;
    camera.id = WmUuid::fromArbitraryData(QByteArray::number(i));
    camera.parentId = WmUuid::fromArbitraryData("server");
    camera.name = QStringLiteral("Camera %1").arg(i, 4, 10, QLatin1Char('0'));
    camera.url = QStringLiteral("rtsp://127.0.0.1:554/stream%1").arg(i);
    camera.typeId = WmUuid::fromArbitraryData("camera type");
    camera.vendor = QStringLiteral("Vendor");
    camera.manuallyAdded = i % 2 == 0;
    camera.groupName = QStringLiteral("Group %1").arg(i / 16);
    camera.groupId = QStringLiteral("group-%1").arg(i / 16);
    camera.mac = QStringLiteral("00-1A-2B-3C-%1-%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
    camera.model = QStringLiteral("Model X-%1").arg(i % 7);
    camera.statusFlags = i % 3;
    camera.physicalId = camera.mac;
    return camera;
}

WmAbstractTransaction stampedEnvelope(ApiCommand::Value command)
{
    WmAbstractTransaction tran(command);
    tran.persistentInfo.dbID = WmUuid::fromArbitraryData("db");
    tran.persistentInfo.sequence = 7;
    tran.persistentInfo.timestamp = 1420070400000;
    return tran;
}

WmTransaction<Camera> singleTransaction()
{
    WmTransaction<Camera> tran(stampedEnvelope(ApiCommand::saveCamera));
    tran.params = makeCamera(1);
    return tran;
}

WmTransaction<std::vector<Camera>> listTransaction()
{
    WmTransaction<std::vector<Camera>> tran(stampedEnvelope(ApiCommand::saveCameras));
    for (int i = 0; i < 1000; ++i)
        tran.params.push_back(makeCamera(i));
    return tran;
}

// The equivalent nlohmann document: the same values, records as arrays of fields.
nlohmann::json toReference(const WmUuid& v)
{
    return nlohmann::json::binary(std::vector<std::uint8_t>(v.data(), v.data() + WmUuid::kSize));
}
nlohmann::json toReference(const QString& v) { return v.toStdString(); }
nlohmann::json toReference(bool v) { return v; }
nlohmann::json toReference(qint32 v) { return v; }
nlohmann::json toReference(qint64 v) { return v; }
template<class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
nlohmann::json toReference(T v) { return qint32(v); }

template<class T, std::enable_if_t<wmIsRecord<T>, int> = 0>
nlohmann::json toReference(const T& record)
{
    nlohmann::json array = nlohmann::json::array();
    wmForEachField(record, [&](const char*, const auto& field) { array.push_back(toReference(field)); });
    return array;
}

template<class T>
nlohmann::json toReference(const std::vector<T>& list)
{
    nlohmann::json array = nlohmann::json::array();
    for (const T& element: list)
        array.push_back(toReference(element));
    return array;
}

template<class T>
nlohmann::json toReference(const WmTransaction<T>& tran)
{
    return nlohmann::json::array({toReference(static_cast<const WmAbstractTransaction&>(tran)), toReference(tran.params)});
}

template<class Tran>
void ubjsonEncode(benchmark::State& state, const Tran& tran)
{
    for (auto _: state)
        benchmark::DoNotOptimize(WmUbjson::serialized(tran));
    state.SetBytesProcessed(int64_t(state.iterations()) * WmUbjson::serialized(tran).size());
}

template<class Tran>
void ubjsonDecode(benchmark::State& state, const Tran& tran)
{
    const QByteArray bytes = WmUbjson::serialized(tran);
    bool ok = false;
    for (auto _: state)
        benchmark::DoNotOptimize(WmUbjson::deserialized(bytes, Tran(), &ok));
    if (!ok)
        state.SkipWithError("decode failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

template<class Tran>
void jsonEncode(benchmark::State& state, const Tran& tran)
{
    for (auto _: state)
        benchmark::DoNotOptimize(QJson::serialized(tran));
    state.SetBytesProcessed(int64_t(state.iterations()) * QJson::serialized(tran).size());
}

template<class Tran>
void jsonDecode(benchmark::State& state, const Tran& tran)
{
    const QByteArray text = QJson::serialized(tran);
    bool ok = false;
    for (auto _: state)
        benchmark::DoNotOptimize(QJson::deserialized(text, Tran(), &ok));
    if (!ok)
        state.SkipWithError("decode failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

template<class Tran>
void referenceEncode(benchmark::State& state, const Tran& tran)
{
    const nlohmann::json document = toReference(tran);
    for (auto _: state)
        benchmark::DoNotOptimize(nlohmann::json::to_ubjson(document, true, true));
    state.SetBytesProcessed(int64_t(state.iterations()) * nlohmann::json::to_ubjson(document, true, true).size());
}

template<class Tran>
void referenceDecode(benchmark::State& state, const Tran& tran)
{
    const std::vector<std::uint8_t> bytes = nlohmann::json::to_ubjson(toReference(tran), true, true);
    for (auto _: state)
        benchmark::DoNotOptimize(nlohmann::json::from_ubjson(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

// Keeps each run's time per item so the ratios can be printed after the console output.
class RatioReporter: public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run: runs)
        {
            // The median of the repetitions where there are several, else the one run.
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && !m_seconds.count(run.run_name.function_name))
                m_seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }

    void printRatios() const
    {
        std::printf("\nThroughput ratios, ours / reference (nlohmann UBJSON):\n");
        for (const char* size: {"saveCamera", "saveCameras1000"})
        {
            for (const char* op: {"encode", "decode"})
            {
                const double ours = time(std::string("ubjson_") + op + "/" + size);
                const double json = time(std::string("json_") + op + "/" + size);
                const double reference = time(std::string("reference_ubjson_") + op + "/" + size);
                if (ours <= 0 || reference <= 0)
                    continue;
                std::printf("  %-16s %s: UBJSON %.1fx, JSON %.2fx\n", size, op, reference / ours,
                    json > 0 ? reference / json : 0.0);
            }
        }
    }

private:
    double time(const std::string& name) const
    {
        const auto it = m_seconds.find(name);
        return it == m_seconds.end() ? 0 : it->second;
    }

    std::map<std::string, double> m_seconds;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto single = singleTransaction();
    const auto list = listTransaction();

    // Ours and the reference alternate, so a slow phase of the machine hits both alike.
    const struct { const char* size; std::function<void(benchmark::State&)> run[6]; } cases[] = {
        {"saveCamera", {[&](auto& s) { ubjsonEncode(s, single); }, [&](auto& s) { referenceEncode(s, single); },
            [&](auto& s) { ubjsonDecode(s, single); }, [&](auto& s) { referenceDecode(s, single); },
            [&](auto& s) { jsonEncode(s, single); }, [&](auto& s) { jsonDecode(s, single); }}},
        {"saveCameras1000", {[&](auto& s) { ubjsonEncode(s, list); }, [&](auto& s) { referenceEncode(s, list); },
            [&](auto& s) { ubjsonDecode(s, list); }, [&](auto& s) { referenceDecode(s, list); },
            [&](auto& s) { jsonEncode(s, list); }, [&](auto& s) { jsonDecode(s, list); }}},
    };
    const char* names[] = {"ubjson_encode", "reference_ubjson_encode", "ubjson_decode", "reference_ubjson_decode",
        "json_encode", "json_decode"};
    for (const auto& c: cases)
    {
        for (int i = 0; i < 6; ++i)
        {
            benchmark::RegisterBenchmark((std::string(names[i]) + "/" + c.size).c_str(), c.run[i])
                ->Repetitions(5)->ReportAggregatesOnly(true);
        }
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
