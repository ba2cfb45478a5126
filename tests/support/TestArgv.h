// TestArgv: an argc/argv pair built from a string list, alive for as long as the object.
#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <vector>

struct TestArgv
{
    explicit TestArgv(const QStringList &arguments)
    {
        for (const QString &argument : arguments)
            bytes.append(argument.toLocal8Bit());
        for (QByteArray &argument : bytes)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return int(pointers.size()) - 1; }
    char **argv() { return pointers.data(); }

    QList<QByteArray> bytes;
    std::vector<char *> pointers;
};
